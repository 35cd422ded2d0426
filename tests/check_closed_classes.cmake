cmake_minimum_required(VERSION 3.25)
# The message classes are closed: code outside the class chain reads through
# the accessors, and a write to a storage field, the cursor or a result-file
# member does not compile (refused as private or protected).
#   cmake -DCXX=<compiler> -DSOURCE=<outside_write.cpp> "-DINCLUDES=<dir;dir>"
#         -P check_closed_classes.cmake
set(flags -std=c++20 -fsyntax-only)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

function(probe name out_rc out_text)
  execute_process(COMMAND ${CXX} ${flags} -D${name} ${SOURCE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

probe(PROBE_READS rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the reads through the accessors do not compile:\n${text}")
endif()
foreach(name PROBE_BYTES_USED PROBE_DATA PROBE_OWN_DATA PROBE_FILE_NAME PROBE_FILE_STREAM
             PROBE_DELETE_FILE PROBE_CURSOR PROBE_RESULT_VIEW PROBE_RESULT_FILE PROBE_REWIND PROBE_DROP_STORAGE)
  probe(${name} rc text)
  if(rc EQUAL 0 OR NOT text MATCHES "private|protected")
    message(FATAL_ERROR "${name}: a write from outside the class chain was not refused:\n${text}")
  endif()
endforeach()
message(STATUS "every write from outside is refused; the accessors compile")
