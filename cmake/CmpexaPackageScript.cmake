# Run by cpack (External generator): makes the packages into cpack's folder.
find_program(_bash bash REQUIRED)
set(_scripts ${CPACK_CMPEXA_SOURCE_DIR}/packaging/make-archives.sh)
if(CPACK_CMPEXA_DEBIAN)
  list(APPEND _scripts ${CPACK_CMPEXA_SOURCE_DIR}/packaging/debian/make-debs.sh)
endif()
file(GLOB _old LIST_DIRECTORIES false "${CPACK_PACKAGE_DIRECTORY}/*.tar.gz"
     "${CPACK_PACKAGE_DIRECTORY}/*.zip" "${CPACK_PACKAGE_DIRECTORY}/*.deb")
if(_old)
  file(REMOVE ${_old})
endif()
foreach(_script IN LISTS _scripts)
  execute_process(COMMAND ${_bash} ${_script} ${CPACK_CMPEXA_BUILD_DIR} ${CPACK_PACKAGE_DIRECTORY}
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_script} failed (${_result})")
  endif()
endforeach()
file(GLOB CPACK_EXTERNAL_BUILT_PACKAGES LIST_DIRECTORIES false "${CPACK_PACKAGE_DIRECTORY}/*.tar.gz"
     "${CPACK_PACKAGE_DIRECTORY}/*.zip" "${CPACK_PACKAGE_DIRECTORY}/*.deb")
