# Packages (`cpack` in a build folder): on Linux a .tar.gz and a .deb, on
# Windows a .zip. Each comes as the main package (module, headers, import
# libraries, .def, CMake package, pkg-config file, tools, README) and a debug
# package holding the module's .debug file.
set(CPACK_PACKAGE_NAME libCmdApiPexaDll)
set(CPACK_PACKAGE_VENDOR "libCmdApiPexaDll developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library sending commands to the local command managers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_MAIN_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libCmdApiPexaDll developers <nobody@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME libcmdapipexadll)
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME libcmdapipexadll-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "libcmdapipexadll (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)

include(CPack)

cpack_add_component_group(main DESCRIPTION "The module, its headers and import libraries, the tools")
cpack_add_component_group(debug DESCRIPTION "The module's debug information")
cpack_add_component(runtime GROUP main)
cpack_add_component(development GROUP main DEPENDS runtime)
cpack_add_component(tools GROUP main DEPENDS runtime)
cpack_add_component(docs GROUP main)
cpack_add_component(debug GROUP debug)
