cmake_minimum_required(VERSION 3.25)
# Fails when a C or C++ file of the tree differs from what clang-format makes
# of it with the root .clang-format. One pinned version, as formatting differs
# between versions: clang-format-14, Debian's package of that name.
#   cmake -DROOT=<tree> [-DCLANG_FORMAT=<program>] -P check_format.cmake
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -P check_format.cmake")
endif()
if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT clang-format-14 REQUIRED)
endif()
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version MATCHES "version 14\\.")
  message(FATAL_ERROR "${CLANG_FORMAT} is not clang-format 14: ${version}")
endif()

set(files "")
foreach(dir Server tools tests bench fuzz examples)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.c)
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C or C++ files under ${ROOT}")
endif()

set(bad "")
foreach(file ${files})
  execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run --Werror ${file}
                  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND bad ${file})
  endif()
endforeach()
if(bad)
  list(LENGTH bad n)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "${n} of ${count} files differ from .clang-format "
                      "(fix with: clang-format-14 -i FILE):\n  ${shown}")
endif()
message(STATUS "${count} files match .clang-format (${version})")
