# Packages (`cpack` in a build folder, into its folder or -B DIR): on Linux the
# tar.gz archives and the Debian packages, on Windows the zip archives; each
# archive as the main one and one of the .debug files. The packages are made
# by packaging/make-archives.sh and packaging/debian/make-debs.sh (through
# CPack's External generator), which lay out each file once, as Debian wants
# it, and the same bytes from any build folder.
set(CPACK_PACKAGE_NAME libCmdApiPexaDll)
set(CPACK_PACKAGE_VENDOR "The libCmdApiPexaDll developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library sending commands to the local command managers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING OFF)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/CmpexaPackageScript.cmake)
# For the script, which runs in cpack, not in this configure step.
set(CPACK_CMPEXA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_CMPEXA_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_CMPEXA_DEBIAN NO)
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CPACK_CMPEXA_DEBIAN YES)
endif()

include(CPack)
