# The .deb's build with Debian's build flags, given to cmake as an initial
# cache (at every configure: it sets them over what the cache holds):
#
#   cmake -S . -B build-pkg -C packaging/debian-build-flags.cmake
#
# dpkg-buildflags with every hardening feature (-O2, the stack protector,
# fortified functions, RELRO and BIND_NOW), and build type None, as
# Debian's own CMake builds have it, so that no -O3 of Release comes after
# the -O2.
#
# Both the source tree and the build folder are mapped to "." in what the
# compiler records, so that the programs do not depend on where they were
# built (their build IDs included).

find_program(quendal_dpkg_buildflags dpkg-buildflags)
if(NOT quendal_dpkg_buildflags)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the Debian build flags")
endif()

set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
set(ENV{DEB_CXXFLAGS_MAINT_APPEND} "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${quendal_dpkg_buildflags} --get ${flags}
                  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
                  OUTPUT_VARIABLE quendal_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flags}: ${status}")
  endif()
endforeach()

set(CMAKE_BUILD_TYPE None CACHE STRING "Build type" FORCE)
# CMake takes no CPPFLAGS of its own: they go before the compiler's flags.
set(CMAKE_CXX_FLAGS "${quendal_CPPFLAGS} ${quendal_CXXFLAGS}" CACHE STRING "Debian's build flags" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "${quendal_LDFLAGS}" CACHE STRING "Debian's build flags" FORCE)
