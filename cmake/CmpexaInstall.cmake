# What `cmake --install` puts under the prefix:
#   include/         cmpexa_api.h, cmpexa_export.h, cmpexa_version.h
#   lib/             libCmdApiPexaDll.so.<version> and its links (Linux);
#                    libCmdApiPexaDll.dll.a (MinGW), libCmdApiPexaDll.lib (MSVC)
#                    and libCmdApiPexaDll.def (Windows);
#                    cmake/CmdApiPexaDll/ (the CMake package), pkgconfig/CmdApiPexaDll.pc
#   bin/             libCmdApiPexaDll.dll (Windows) and the four tools
#   share/man/man1/  the tools' manual pages (Linux)
#   beside each binary: its .debug file (component "debug")
#   share/doc/libCmdApiPexaDll/README.md, LICENSE, CHANGELOG.md
# Components: runtime, development, tools, docs and debug. The Debian packages
# are laid out by their own components (cmake/CmpexaDebian.cmake), which a
# plain install leaves out.
include(CMakePackageConfigHelpers)

set(CMPEXA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CmdApiPexaDll)

install(TARGETS CmdApiPexaDll EXPORT CmdApiPexaDllTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  install(FILES ${CMPEXA_MSVC_IMPORT_LIB}
                ${PROJECT_SOURCE_DIR}/Server/NIVRA/libCmdApiPexaDll/libCmdApiPexaDll.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  set(_module_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(_module_dir ${CMAKE_INSTALL_LIBDIR})
endif()
set(_split_debug OFF)
if(CMPEXA_SPLIT_DEBUG AND NOT CMPEXA_SANITIZE)
  set(_split_debug ON)
  # Beside each binary, where a debugger looks for the name in its debug link.
  install(FILES $<TARGET_FILE:CmdApiPexaDll>.debug DESTINATION ${_module_dir} COMPONENT debug)
endif()

if(CMPEXA_BUILD_TOOLS)
  install(TARGETS ${CMPEXA_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  foreach(tool IN LISTS CMPEXA_TOOLS)
    if(_split_debug)
      install(FILES $<TARGET_FILE:${tool}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
              COMPONENT debug)
    endif()
    if(CMPEXA_MAN_PAGES)
      install(FILES ${CMPEXA_MAN_DIR}/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
              COMPONENT tools)
    endif()
  endforeach()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

# find_package(CmdApiPexaDll CONFIG) gives the target CmdApiPexaDll::CmdApiPexaDll.
# cmpexa_install_cmake_package(<export set> <folder> <component> [EXCLUDE_FROM_ALL])
function(cmpexa_install_cmake_package export dir component)
  install(EXPORT ${export} NAMESPACE CmdApiPexaDll:: FILE CmdApiPexaDllTargets.cmake
          DESTINATION ${dir} COMPONENT ${component} ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/cmake-package/${component})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CmdApiPexaDllConfig.cmake.in
    ${out}/CmdApiPexaDllConfig.cmake INSTALL_DESTINATION ${dir})
  # A later 1.x is a drop-in replacement; 2.0 is not.
  write_basic_package_version_file(${out}/CmdApiPexaDllConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/CmdApiPexaDllConfig.cmake ${out}/CmdApiPexaDllConfigVersion.cmake
          DESTINATION ${dir} COMPONENT ${component} ${ARGN})
endfunction()
cmpexa_install_cmake_package(CmdApiPexaDllTargets ${CMPEXA_CMAKE_DIR} development)

# pkg-config: relocatable, the prefix found from the .pc file's own folder.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH _prefix_from_pc_dir /${_pc_dir} /)
string(REGEX REPLACE "/$" "" _prefix_from_pc_dir "${_prefix_from_pc_dir}")
set(CMPEXA_PC_PREFIX "\${pcfiledir}/${_prefix_from_pc_dir}")
set(CMPEXA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CmdApiPexaDll.pc.in
               ${PROJECT_BINARY_DIR}/CmdApiPexaDll.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/CmdApiPexaDll.pc DESTINATION ${_pc_dir}
        COMPONENT development)

if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  include(${CMAKE_CURRENT_LIST_DIR}/CmpexaDebian.cmake)
endif()
