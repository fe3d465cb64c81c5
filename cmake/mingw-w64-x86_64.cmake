# Cross build for 64-bit Windows with mingw-w64 (the posix thread model).
#
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
#
# Every executable is linked statically: the program is one .exe with no
# DLL beside it, and so are the tests that run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENDAL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENDAL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENDAL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENDAL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUENDAL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest in the cross build runs the tests under Wine, when it is there.
find_program(QUENDAL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT QUENDAL_WINE64)
  find_program(QUENDAL_WINE64 NAMES wine64 wine)
endif()
if(QUENDAL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDAL_WINE64})
endif()
