# What `cmake --install` puts under the prefix:
#   include/         cmpexa_api.h, cmpexa_export.h, cmpexa_version.h
#   lib/             libCmdApiPexaDll.so.<version> and its links (Linux);
#                    libCmdApiPexaDll.dll.a (MinGW), libCmdApiPexaDll.lib (MSVC)
#                    and libCmdApiPexaDll.def (Windows);
#                    cmake/CmdApiPexaDll/ (the CMake package), pkgconfig/CmdApiPexaDll.pc
#   bin/             libCmdApiPexaDll.dll (Windows) and the three tools
#   beside the module: its .debug file (component "debug")
#   share/doc/libCmdApiPexaDll/README.md
# Components: runtime, development, tools, docs (the main package) and debug.
include(CMakePackageConfigHelpers)

set(CMPEXA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CmdApiPexaDll)

install(TARGETS CmdApiPexaDll EXPORT CmdApiPexaDllTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS cmpexa-log-server cmpexa-cmd-manager cmpexa-cmd
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

if(WIN32)
  install(FILES ${CMPEXA_MSVC_IMPORT_LIB}
                ${PROJECT_SOURCE_DIR}/Server/NIVRA/libCmdApiPexaDll/libCmdApiPexaDll.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  set(_module_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(_module_dir ${CMAKE_INSTALL_LIBDIR})
endif()
if(CMPEXA_SPLIT_DEBUG AND NOT CMPEXA_SANITIZE)
  # Beside the module, where a debugger looks for the name in its debug link.
  install(FILES $<TARGET_FILE:CmdApiPexaDll>.debug DESTINATION ${_module_dir} COMPONENT debug)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT docs)

# find_package(CmdApiPexaDll CONFIG) gives the target CmdApiPexaDll::CmdApiPexaDll.
install(EXPORT CmdApiPexaDllTargets NAMESPACE CmdApiPexaDll::
        DESTINATION ${CMPEXA_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CmdApiPexaDllConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CmdApiPexaDllConfig.cmake INSTALL_DESTINATION ${CMPEXA_CMAKE_DIR})
# A later 1.x is a drop-in replacement; 2.0 is not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CmdApiPexaDllConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CmdApiPexaDllConfig.cmake
              ${PROJECT_BINARY_DIR}/CmdApiPexaDllConfigVersion.cmake
        DESTINATION ${CMPEXA_CMAKE_DIR} COMPONENT development)

# pkg-config: relocatable, the prefix found from the .pc file's own folder.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH CMPEXA_PC_PREFIX_FROM_PCFILEDIR /${_pc_dir} /)
string(REGEX REPLACE "/$" "" CMPEXA_PC_PREFIX_FROM_PCFILEDIR "${CMPEXA_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CmdApiPexaDll.pc.in
               ${PROJECT_BINARY_DIR}/CmdApiPexaDll.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/CmdApiPexaDll.pc DESTINATION ${_pc_dir}
        COMPONENT development)
