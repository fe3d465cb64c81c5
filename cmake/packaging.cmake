# Installation and packages. Included at the end of the top-level
# CMakeLists.txt, once every target is defined.
#
#   Linux    bin/quendal-update, bin/quendal-panel-sim, bin/quendal-image,
#            share/man/man1/<program>.1.gz (a page for each program),
#            share/doc/quendal-update/: guide-ru.md, copyright and
#            changelog.Debian.gz; cpack makes a .deb.
#   Windows  quendal-update.exe, quendal-image.exe, README.txt and
#            guide-ru.md side by side at the top of the install tree; cpack
#            makes a .zip that the technician unpacks into one folder and
#            runs from there. Each .exe carries a version resource. The
#            package is built from the 32-bit build (-win32.zip), whose
#            programs run on 32- and 64-bit Windows alike. The simulated
#            panel is a Linux program and is not installed.
#
#   cmake --build build-pkg && cd build-pkg && cpack
#
# The .deb is checked with lintian (scripts/test-packages.sh): no error and
# no warning. The tags that stay are overridden in the package itself
# (usr/share/lintian/overrides/quendal-update), each listed in
# quendal_lintian_overrides below with its reason. At the info level
# lintian also names the .comment section (the compiler's name and version)
# that strip leaves in each program; it does no harm.
include_guard(GLOBAL)
include(GNUInstallDirs)

# quendal_gzip(FILE): FILE.gz beside FILE, as Debian wants it (gzip -9n: no
# name, no time stamp, so the same FILE gives the same bytes).
function(quendal_gzip file)
  if(NOT QUENDAL_GZIP)
    message(FATAL_ERROR "gzip is needed to compress ${file}")
  endif()
  execute_process(COMMAND ${QUENDAL_GZIP} -9n -c ${file} OUTPUT_FILE ${file}.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${status}")
  endif()
endfunction()

set(QUENDAL_PACKAGE_MAINTAINER "quendal-update maintainers <quendal-update@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(quendal_docs ${CMAKE_CURRENT_LIST_DIR}/../docs)
cmake_path(NORMAL_PATH quendal_docs)
set(quendal_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH quendal_packaging)
set(quendal_made ${CMAKE_BINARY_DIR}/packaging)

if(WIN32)
  set(quendal_bin_dir .)
  set(quendal_doc_dir .)
  set(quendal_programs quendal-update quendal-image)
else()
  set(quendal_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(quendal_doc_dir ${CMAKE_INSTALL_DOCDIR})
  set(quendal_programs quendal-update quendal-panel-sim quendal-image)
endif()

# What each program is, for its version resource on Windows.
set(quendal_about_quendal-update "Quendal 5T16 panel update program")
set(quendal_about_quendal-image "Quendal 5T16 update image tool")
set(quendal_about_quendal-panel-sim "Quendal 5T16 simulated panel")

# The tools come from tools/ and may be switched off or not built on this
# system; install whichever of them exist, each with its manual page.
find_program(QUENDAL_GZIP gzip)
foreach(program IN LISTS quendal_programs)
  if(NOT TARGET ${program})
    continue()
  endif()
  quendal_version_resource(${program} "${quendal_about_${program}}")
  install(TARGETS ${program} RUNTIME DESTINATION ${quendal_bin_dir})
  if(NOT WIN32)
    # The date and the version in .TH come from cmake/version.cmake;
    # Debian wants the page compressed with gzip -9n.
    configure_file(${quendal_docs}/${program}.1.in ${quendal_made}/man/${program}.1 @ONLY)
    quendal_gzip(${quendal_made}/man/${program}.1)
    install(FILES ${quendal_made}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

install(FILES ${quendal_docs}/guide-ru.md DESTINATION ${quendal_doc_dir})
if(WIN32)
  # Russian, for Notepad on any Windows: UTF-8 with a byte-order mark (in
  # the template) and CR LF line ends.
  configure_file(${quendal_packaging}/README-windows.txt.in ${quendal_made}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${quendal_made}/README.txt DESTINATION ${quendal_doc_dir})
else()
  configure_file(${quendal_packaging}/changelog.Debian.in ${quendal_made}/changelog.Debian @ONLY)
  quendal_gzip(${quendal_made}/changelog.Debian)
  install(FILES ${quendal_packaging}/copyright ${quendal_made}/changelog.Debian.gz DESTINATION ${quendal_doc_dir})

  # lintian's tags that stay, one per line, each with its reason:
  set(quendal_lintian_overrides
    # The package is not uploaded to Debian, so its first changelog entry
    # has no "intent to package" bug to close.
    "initial-upload-closes-no-bugs"
  )
  list(JOIN quendal_lintian_overrides "\n" quendal_override_lines)
  file(WRITE ${quendal_made}/lintian-overrides "${quendal_override_lines}\n")
  install(FILES ${quendal_made}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME quendal-update)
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
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(quendal_windows_bits 32)
  else()
    set(quendal_windows_bits 64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win${quendal_windows_bits})
  # The archive unpacks into one folder named after it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME quendal-update)
  # Debian revision 1 of the upstream version: the changelog is then
  # changelog.Debian.gz, as for any package made from an upstream release.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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
