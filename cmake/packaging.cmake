# Installation and packages. Included at the end of the top-level
# CMakeLists.txt, once every target is defined.
#
#   Linux    bin/quendal-update, bin/quendal-panel-sim, bin/quendal-image,
#            share/man/man1/quendal-update.1,
#            share/doc/quendal-update/guide-ru.md; cpack makes a .deb.
#   Windows  quendal-update.exe, quendal-image.exe and guide-ru.md side by
#            side at the top of the install tree; cpack makes a .zip that
#            the technician unpacks into one folder and runs from there.
#            The simulated panel is a Linux program and is not installed.
#
#   cmake --build build-pkg && cd build-pkg && cpack
include_guard(GLOBAL)
include(GNUInstallDirs)

set(QUENDAL_PACKAGE_MAINTAINER "quendal-update maintainers <quendal-update@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(quendal_docs ${CMAKE_CURRENT_LIST_DIR}/../docs)
cmake_path(NORMAL_PATH quendal_docs)

if(WIN32)
  set(quendal_bin_dir .)
  set(quendal_doc_dir .)
  set(quendal_programs quendal-update quendal-image)
else()
  set(quendal_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(quendal_doc_dir ${CMAKE_INSTALL_DOCDIR})
  set(quendal_programs quendal-update quendal-panel-sim quendal-image)
endif()

# The tools come from tools/ and may be switched off or not built on this
# system; install whichever of them exist.
foreach(program IN LISTS quendal_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${quendal_bin_dir})
  endif()
endforeach()

install(FILES ${quendal_docs}/guide-ru.md DESTINATION ${quendal_doc_dir})
if(NOT WIN32)
  install(FILES ${quendal_docs}/quendal-update.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# CPack.
set(CPACK_PACKAGE_NAME quendal-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUENDAL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "loads microcode or event codes into the Quendal 5T16 panel over a serial line")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quendal-update is the service technician's console program for the\n"
    "security and fire alarm panel Quendal 5T16. It greets the panel's loader\n"
    "on a serial line (9600 baud) after power-on, shows the panel's serial\n"
    "number, release date and software version, and loads a new microcode\n"
    "image or a new table of event codes page by page, each page guarded by\n"
    "a CRC-16. The dialogue is in Russian.\n"
    "\n"
    "The package also holds quendal-panel-sim, a simulated panel for\n"
    "rehearsing an update without hardware, and quendal-image, the update\n"
    "image tool.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_MONOLITHIC_INSTALL ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # The archive unpacks into one folder named after it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME quendal-update)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUENDAL_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The programs need only the C and C++ runtime; dpkg-shlibdeps (from
  # dpkg-dev) names the versions this build needs. Without it the package
  # names the libraries with no version.
  find_program(QUENDAL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QUENDAL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
endif()

include(CPack)
