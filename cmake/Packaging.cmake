# The Debian package of the Linux host: `cpack -G DEB` in build/native (or
# scripts/package-deb.sh) writes build/packages/callerid-service_<version>_<arch>.deb.
#
#   /usr/bin/callerid-service                     the host
#   /usr/lib/callerid-service/libDllOrvaneCaller.so   the simulated device library,
#                                                 found through the unit's LD_LIBRARY_PATH
#   /usr/share/callerid-service/scenarios/        the simulator's scenarios
#   /etc/callerid/settings.reg                    sample settings (UTF-8), a conffile
#   /lib/systemd/system/callerid-service.service  the unit /INSTALL would write
#   /usr/share/doc/callerid-service/              docs (README, the Linux host, configuration, the REST methods, both sample settings files)
#
# Only the host's own files are installed: the build's tests and tools are
# not part of the package.

include(GNUInstallDirs)

set(CALLERID_PACKAGE_VERSION ${PROJECT_VERSION})

set(CALLERID_PKG_LIBDIR /usr/lib/callerid-service)
set(CALLERID_PKG_SETTINGS /etc/callerid/settings.reg)

# Prints the unit text of SystemdUnitManager, so the package's unit and the
# one /INSTALL writes cannot drift apart.
add_executable(callerid-write-unit ${PROJECT_SOURCE_DIR}/packaging/debian/WriteUnit.cpp)
target_link_libraries(callerid-write-unit PRIVATE callerid_serviceapp)
callerid_copts(callerid-write-unit)

set(CALLERID_PKG_GEN ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${CALLERID_PKG_GEN}/callerid-service.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CALLERID_PKG_GEN}
  COMMAND callerid-write-unit /usr/bin/callerid-service
          LD_LIBRARY_PATH=${CALLERID_PKG_LIBDIR}
          CALLERID_REGISTRY_FILE=${CALLERID_PKG_SETTINGS}
          CALLERID_DRIVE_C=/var/lib/callerid
          CALLERID_LOCAL_ADDRESS
          > ${CALLERID_PKG_GEN}/callerid-service.service
  DEPENDS callerid-write-unit
  VERBATIM)
# The sample settings for /etc in UTF-8 with LF line ends, readable with any
# editor; the host's .reg reader takes UTF-8 as well as UTF-16.
add_custom_command(
  OUTPUT ${CALLERID_PKG_GEN}/settings.reg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CALLERID_PKG_GEN}
  COMMAND sh -c "iconv -f UTF-16 -t UTF-8 \"$1\" | tr -d '\\r' > \"$2\""
          sh ${PROJECT_SOURCE_DIR}/docs/sample-settings.reg ${CALLERID_PKG_GEN}/settings.reg
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/sample-settings.reg
  VERBATIM)
add_custom_target(callerid-package-files ALL
  DEPENDS ${CALLERID_PKG_GEN}/callerid-service.service ${CALLERID_PKG_GEN}/settings.reg)

install(TARGETS callerid-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS DllOrvaneCaller LIBRARY DESTINATION ${CALLERID_PKG_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/devicesim/scenarios/demo.sim
              ${PROJECT_SOURCE_DIR}/devicesim/scenarios/call.sim
              ${PROJECT_SOURCE_DIR}/devicesim/scenarios/retries.sim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/callerid-service/scenarios)
install(FILES ${CALLERID_PKG_GEN}/settings.reg DESTINATION /etc/callerid)
install(FILES ${CALLERID_PKG_GEN}/callerid-service.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/linux-service.md
              ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/docs/api.md
              ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
              ${PROJECT_SOURCE_DIR}/docs/event-senders.md
              ${PROJECT_SOURCE_DIR}/docs/ops.md
              ${PROJECT_SOURCE_DIR}/docs/ops-openapi.yaml
              ${PROJECT_SOURCE_DIR}/docs/sample-settings.reg
              ${PROJECT_SOURCE_DIR}/docs/sample-settings-utf8.reg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/callerid-service)

set(CPACK_PACKAGE_NAME callerid-service)
set(CPACK_PACKAGE_VERSION ${CALLERID_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "CallerID service developers")
set(CPACK_PACKAGE_CONTACT "CallerID service developers <callerid@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CallerID service: watches a caller-ID box's telephone lines")
set(CPACK_PACKAGE_DESCRIPTION
    "Watches the lines of an 8-line caller-ID box and publishes calls to the\ncall-log, status and history services; a REST interface and a monitor page\non its HTTP port. Comes with a simulated device library for trying it\nwithout a box.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/build/packages)
set(CPACK_GENERATOR DEB)
# Release binaries without their debug sections, as Debian ships them.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
