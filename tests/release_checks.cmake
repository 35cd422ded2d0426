# What a release holds, checked from this build folder (not for sanitizer
# builds, which ship nothing): the installed tree, the module's identity, the
# examples built against the installed package and run against its command
# manager. They use the machine-wide pipe names.
if(CMPEXA_SANITIZE OR NOT CMPEXA_INSTALL)
  return()
endif()
if(WIN32)
  set(_platform windows)
else()
  set(_platform linux)
endif()
find_program(CMPEXA_BASH bash REQUIRED)
add_test(NAME release_install_and_examples
         COMMAND ${CMAKE_COMMAND} -E env "WINE=${CMAKE_CROSSCOMPILING_EMULATOR}"
                 ${CMPEXA_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/check_release.sh ${_platform}
                 ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} $<CONFIG>)
set_tests_properties(release_install_and_examples PROPERTIES
  RESOURCE_LOCK machine_wide_names LABELS release TIMEOUT 600)
