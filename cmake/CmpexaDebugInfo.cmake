# cmpexa_split_debug_info(<target>): after each link, moves the target's debug
# information into <file>.debug beside it and leaves the file itself stripped,
# with a debug link (name and CRC of the .debug file) that debuggers follow.
# The stripped file is what ships; the .debug files go into the debug package.
# Sanitizer builds keep everything in place (their reports read it).

# Whatever the build type (Release included), what is split off is the full
# debug information, lines and all, not just the symbol table.
if(CMPEXA_SPLIT_DEBUG AND NOT CMPEXA_SANITIZE)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g>)
endif()

function(cmpexa_split_debug_info target)
  if(CMPEXA_SANITIZE OR NOT CMPEXA_SPLIT_DEBUG)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: needed to split the debug information")
  endif()
  set(file $<TARGET_FILE:${target}>)
  # objcopy stamps a rewritten PE header with the time of day unless
  # SOURCE_DATE_EPOCH names one; 0 is what the linker writes for no timestamp.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${file} ${file}.debug
    COMMAND ${objcopy} --strip-unneeded ${file}
    # Run in the file's folder: the link records the .debug file's name only.
    COMMAND ${objcopy} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Splitting the debug information of ${target}"
    VERBATIM)
endfunction()
