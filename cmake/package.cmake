# The Debian package of the Linux build (cpack -G DEB): everything `cmake --install` installs,
# with /usr as the prefix that scripts/package gives.
set(CPACK_PACKAGE_NAME qlx)
set(CPACK_PACKAGE_VENDOR "the qlx developers")
set(CPACK_PACKAGE_CONTACT "the qlx developers <qlx-developers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "port configuration library, command line and service")
set(CPACK_PACKAGE_DESCRIPTION
    "qlx configures the ports of a device-communication service: a C library\n with a C++ layer, the qlx command line, and the qlxd service with its\n systemd units.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts make the account "qlx" (systemd-sysusers where systemd is, adduser otherwise).
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The shared library's shlibs file; the ldconfig trigger and the maintainer scripts of debian/
# (which set up the account, the folders and the socket unit, so CPack writes none of its own).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(name triggers postinst prerm postrm)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/debian/${name})
endforeach()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)
# Debian's copyright and changelog files.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qlx)
install(FILES ${PROJECT_SOURCE_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME qlx)
string(TIMESTAMP qlx_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "qlx (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${CPACK_PACKAGE_CONTACT}  ${qlx_package_date}\n")
install(FILES ${CMAKE_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qlx
       )
set(CPACK_GENERATOR DEB)
include(CPack)
