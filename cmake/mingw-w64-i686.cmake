# Cross build for 32-bit Windows with mingw-w64 (the posix thread model):
# the one .exe that runs on both 32- and 64-bit Windows 7 and later.
#
#   cmake -S . -B build-win32 --toolchain cmake/mingw-w64-i686.cmake
#
# Every executable is linked statically: the program is one .exe with no
# DLL beside it, and so are the tests that run under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUENDAL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# ctest in the cross build runs the tests under Wine's 32-bit loader, when
# it is there.
find_program(QUENDAL_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUENDAL_WINE32)
  find_program(QUENDAL_WINE32 NAMES wine)
endif()
if(QUENDAL_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDAL_WINE32})
endif()
