cmake_minimum_required(VERSION 3.25)
# The formatting check itself: in a scratch tree holding the root .clang-format,
# a formatted file passes and one line out of format makes the check fail,
# naming the file.
#   cmake -DROOT=<project root> -DSCRATCH=<empty folder> -P check_format_refuses.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/Server)
configure_file(${ROOT}/.clang-format ${SCRATCH}/.clang-format COPYONLY)
file(WRITE ${SCRATCH}/Server/formatted.cpp "int Formatted() {\n    return 1;\n}\n")

function(run_check out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${SCRATCH} -P ${ROOT}/tests/check_format.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

run_check(rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a formatted file was refused:\n${text}")
endif()
file(WRITE ${SCRATCH}/Server/misformatted.cpp "int  Misformatted(){return 2;}\n")
run_check(rc text)
if(rc EQUAL 0 OR NOT text MATCHES "Server/misformatted.cpp" OR text MATCHES "Server/formatted\\.cpp")
  message(FATAL_ERROR "a file out of format was not refused by name:\n${text}")
endif()
message(STATUS "the check refuses Server/misformatted.cpp and keeps Server/formatted.cpp")
