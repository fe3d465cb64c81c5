# Cross build for 64-bit Windows with mingw-w64 (the posix thread model).
#
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
#
# Every executable is linked statically: the program is one .exe with no
# DLL beside it, and so are the tests that run under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUENDAL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# ctest in the cross build runs the tests under Wine, when it is there.
find_program(QUENDAL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT QUENDAL_WINE64)
  find_program(QUENDAL_WINE64 NAMES wine64 wine)
endif()
if(QUENDAL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDAL_WINE64})
endif()
