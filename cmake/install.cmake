# What `cmake --install` puts where:
#   include/qlx/                      the public headers: qlx.h (C), and the header-only C++ layer
#                                     over it (qlx.hpp, which includes the other .hpp files)
#   lib/libqlx.so*  (Windows: bin/qlx.dll, lib/qlx.lib, lib/qlx.def)
#   bin/qlx                           the tool
#   lib/cmake/qlx/                    the CMake package: find_package(qlx) gives qlx::qlx
#   lib/pkgconfig/qlx.pc              (Linux) the pkg-config file
#   share/man/man1/qlx.1, share/man/man8/qlxd.8, share/bash-completion/completions/qlx  (Linux)
# service/CMakeLists.txt installs what belongs to the service: bin/qlxd, the default capability
# file (share/qlx on Linux, beside qlxd.exe on Windows, where `qlxd install` finds it) and the
# systemd units (lib/systemd/system). When the service is not part of the build, the capability
# file is installed here instead.
#
# Paths inside the installed files are relative to where they end up, so an installation moved
# with --prefix or DESTDIR keeps working.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QLX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qlx" CACHE STRING
    "Where the CMake package of qlx is installed, relative to the prefix")

install(TARGETS qlx EXPORT qlxTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qlx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
if(WIN32)
  # For linkers that build their own import library from the list of exports.
  install(FILES ${PROJECT_SOURCE_DIR}/src/api/qlx.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET qlx_tool)
  if(NOT WIN32 AND NOT APPLE)
    # The tool finds the library in ../lib wherever the tree is installed (Windows: beside it).
    file(RELATIVE_PATH QLX_LIB_FROM_BIN "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_property(TARGET qlx_tool PROPERTY INSTALL_RPATH "$ORIGIN/${QLX_LIB_FROM_BIN}")
  endif()
  install(TARGETS qlx_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(NOT TARGET qlxd AND EXISTS ${PROJECT_SOURCE_DIR}/data/qlx.portcapability)
  install(FILES ${PROJECT_SOURCE_DIR}/data/qlx.portcapability DESTINATION ${CMAKE_INSTALL_DATADIR}/qlx)
endif()

# The CMake package.
install(EXPORT qlxTargets NAMESPACE qlx:: DESTINATION ${QLX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qlxConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/qlxConfig.cmake
                              INSTALL_DESTINATION ${QLX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qlxConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qlxConfig.cmake ${CMAKE_BINARY_DIR}/qlxConfigVersion.cmake
        DESTINATION ${QLX_INSTALL_CMAKEDIR})

if(NOT WIN32)
  # pkg-config: the prefix is found from the file's own folder.
  file(RELATIVE_PATH QLX_PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" QLX_PC_PREFIX_FROM_PCDIR "${QLX_PC_PREFIX_FROM_PCDIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qlx.pc.in ${CMAKE_BINARY_DIR}/qlx.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/qlx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The manual pages and the bash completion of the command line and the service.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qlx.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qlxd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/qlx.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qlx)
endif()
