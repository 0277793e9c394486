# nlohmann-json (Debian's header-only nlohmann-json3-dev) for a target, in both builds. Natively
# through its CMake package; the cross build copies its headers into the build tree, since putting
# the host's /usr/include on a Windows compiler's path would bring the host's C library headers
# with it.
function(qlx_use_nlohmann_json target)
  if(CMAKE_CROSSCOMPILING)
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
      message(FATAL_ERROR "nlohmann/json.hpp is missing: scripts/setup installs nlohmann-json3-dev")
    endif()
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/third-party/nlohmann/json.hpp)
      file(COPY /usr/include/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third-party)
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/third-party)
  else()
    find_package(nlohmann_json 3 REQUIRED)
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
