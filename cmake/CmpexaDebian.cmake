# The Debian packages' files, laid out as Debian lays them out, whatever this
# build's install prefix. Each package has a component of its own that only
# packaging/debian/make-debs.sh installs (EXCLUDE_FROM_ALL keeps them out of a
# plain `cmake --install`), with the staging folder as the prefix:
#   deb-lib    libcmdapipexadll1      usr/lib/<multiarch>/libCmdApiPexaDll.so.1*
#   deb-dev    libcmdapipexadll-dev   usr/include/*.h, the .so link, the .pc
#                                     file and the CMake package in the
#                                     multiarch folder
#   deb-tools  cmpexa-tools           usr/bin/ (four tools), their manual pages,
#                                     the systemd units with their environment
#                                     files, the logrotate snippet
# The script adds what CMake does not know: copyright, changelog, control
# files, and the debug packages from the build-ids.
set(_deb_libdir usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(_deb_cmake_dir ${_deb_libdir}/cmake/CmdApiPexaDll)

install(TARGETS CmdApiPexaDll EXPORT CmdApiPexaDllDebianTargets
  LIBRARY DESTINATION ${_deb_libdir} COMPONENT deb-lib NAMELINK_COMPONENT deb-dev EXCLUDE_FROM_ALL
  PUBLIC_HEADER DESTINATION usr/include COMPONENT deb-dev EXCLUDE_FROM_ALL
  INCLUDES DESTINATION usr/include)
cmpexa_install_cmake_package(CmdApiPexaDllDebianTargets ${_deb_cmake_dir} deb-dev EXCLUDE_FROM_ALL)

set(CMPEXA_PC_PREFIX /usr)
set(CMPEXA_PC_LIBDIR "\${prefix}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CmdApiPexaDll.pc.in
               ${PROJECT_BINARY_DIR}/debian/CmdApiPexaDll.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/CmdApiPexaDll.pc DESTINATION ${_deb_libdir}/pkgconfig
        COMPONENT deb-dev EXCLUDE_FROM_ALL)

if(CMPEXA_BUILD_TOOLS)
  install(TARGETS ${CMPEXA_TOOLS} RUNTIME DESTINATION usr/bin COMPONENT deb-tools EXCLUDE_FROM_ALL)
  if(CMPEXA_MAN_PAGES)
    foreach(tool IN LISTS CMPEXA_TOOLS)
      install(FILES ${CMPEXA_MAN_DIR}/${tool}.1 DESTINATION usr/share/man/man1
              COMPONENT deb-tools EXCLUDE_FROM_ALL)
    endforeach()
  endif()
  set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
  foreach(service IN ITEMS cmpexa-log-server cmpexa-cmd-manager)
    install(FILES ${_pkg}/systemd/${service}.service DESTINATION lib/systemd/system
            COMPONENT deb-tools EXCLUDE_FROM_ALL)
    install(FILES ${_pkg}/systemd/${service}.default DESTINATION etc/default RENAME ${service}
            COMPONENT deb-tools EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${_pkg}/logrotate/cmpexa-log-server DESTINATION etc/logrotate.d
          COMPONENT deb-tools EXCLUDE_FROM_ALL)
endif()
