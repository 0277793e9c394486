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
# The shared library's shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-triggers ${CMAKE_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/triggers)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)
# Debian's copyright and changelog files.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qlx
        RENAME copyright)
string(TIMESTAMP qlx_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "qlx (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${CPACK_PACKAGE_CONTACT}  ${qlx_package_date}\n")
install(FILES ${CMAKE_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qlx
       )
set(CPACK_GENERATOR DEB)
include(CPack)
