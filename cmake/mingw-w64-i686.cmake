# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model). The tests run
# under Wine's 32-bit support, in a prefix of their own (build/mingw32/wineprefix unless
# QLX_WINEPREFIX names another).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QLX_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QLX_MINGW_PREFIX}-gcc-posix ${QLX_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QLX_MINGW_PREFIX}-g++-posix ${QLX_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QLX_MINGW_PREFIX}-windres REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${QLX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
get_filename_component(QLX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QLX_WINEPREFIX_DEFAULT=${QLX_SOURCE_ROOT}/build/mingw32/wineprefix
    QLX_WINE_BITS=32 ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
