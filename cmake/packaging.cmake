# Installation and packages. Included at the end of the top-level
# CMakeLists.txt, once every target is defined.
#
#   Linux    bin/quendal-update, bin/quendal-panel-sim, bin/quendal-image,
#            share/man/man1/<program>.1.gz (a page for each program) and
#            share/man/ru/man1/quendal-update.1.gz (the updater's page in
#            Russian), share/doc/quendal-update/: guide-ru.md.gz, copyright
#            and changelog.Debian.gz; cpack makes a .deb. Built for the
#            .deb with Debian's build flags (packaging/debian-build-flags.cmake)
#            and stripped as dh_strip strips.
#   Windows  quendal-update.exe, quendal-image.exe, README.txt and
#            guide-ru.txt (the guide as plain text, without its Linux
#            parts) side by side at the top of the install tree; cpack
#            makes a .zip that unpacks into one folder, named as the .zip
#            is, and the technician runs the programs from there. Each .exe
#            carries a version resource and the application manifest
#            (asInvoker, Windows 7 to 11). The package is built from the
#            32-bit build (-win32.zip), whose programs run on 32- and 64-bit
#            Windows alike. The simulated panel is a Linux program and is
#            not installed.
#
#   cmake --build build-pkg && cd build-pkg && cpack
#
# Both packages are reproducible: cpack dates every file with the release
# date (SOURCE_DATE_EPOCH), the compressed files carry no name or time, and
# two builds of one commit give the same bytes (scripts/test-packages.sh
# builds each twice and compares).
#
# The .deb is checked with lintian (scripts/test-packages.sh): no error and
# no warning. The tags that stay are overridden in the package itself
# (usr/share/lintian/overrides/quendal-update), each listed in
# quendal_lintian_overrides below with its reason.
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

set(quendal_docs ${CMAKE_CURRENT_LIST_DIR}/../docs)
cmake_path(NORMAL_PATH quendal_docs)
set(quendal_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH quendal_packaging)
set(quendal_debian ${CMAKE_CURRENT_LIST_DIR}/../debian)
cmake_path(NORMAL_PATH quendal_debian)
set(quendal_made ${CMAKE_BINARY_DIR}/packaging)

# What the Debian package says of itself has its one home in debian/ (the
# source package that dpkg-buildpackage builds); cpack's .deb takes it from
# there: the section, the priority, the maintainer and the description
# from debian/control, the changelog and the copyright as they are.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${quendal_debian}/control ${quendal_debian}/changelog ${quendal_debian}/copyright)
# quendal_control_field(FIELD VAR): FIELD of the binary package's stanza of
# debian/control (the source stanza for the fields only it has): its first
# line, and in VAR_MORE the lines that continue it, each without its
# leading space and " ." as an empty line.
function(quendal_control_field field var)
  file(STRINGS ${quendal_debian}/control lines ENCODING UTF-8)
  set(value "")
  set(more "")
  set(inside OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^${field}: *(.*)$")
      set(value "${CMAKE_MATCH_1}")
      set(more "")
      set(inside ON)
    elseif(inside AND line MATCHES "^ (.*)$")
      set(continued "${CMAKE_MATCH_1}")
      if(continued STREQUAL ".")
        set(continued "")
      endif()
      list(APPEND more "${continued}")
    else()
      set(inside OFF)
    endif()
  endforeach()
  if(value STREQUAL "")
    message(FATAL_ERROR "debian/control has no ${field} field")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
  set(${var}_MORE "${more}" PARENT_SCOPE)
endfunction()
quendal_control_field(Maintainer quendal_control_maintainer)
quendal_control_field(Section quendal_control_section)
quendal_control_field(Priority quendal_control_priority)
quendal_control_field(Description quendal_control_summary)
list(JOIN quendal_control_summary_MORE "\n" quendal_control_description)

set(QUENDAL_PACKAGE_MAINTAINER "${quendal_control_maintainer}"
    CACHE STRING "Maintainer field of cpack's Debian package: Name <address>")

# debian/changelog's first entry is this release: the version of project()
# with Debian revision 1, dated with the release date of version.cmake.
file(STRINGS ${quendal_debian}/changelog quendal_changelog_head LIMIT_COUNT 1)
set(quendal_changelog_expected "quendal-update (${PROJECT_VERSION}-1) ")
string(FIND "${quendal_changelog_head}" "${quendal_changelog_expected}" quendal_at)
if(NOT quendal_at EQUAL 0)
  message(FATAL_ERROR "debian/changelog begins \"${quendal_changelog_head}\", not with ${quendal_changelog_expected}")
endif()
file(STRINGS ${quendal_debian}/changelog quendal_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(LENGTH "  ${QUENDAL_RELEASE_DATE_RFC2822}" quendal_date_length)
string(LENGTH "${quendal_changelog_trailer}" quendal_trailer_length)
math(EXPR quendal_at "${quendal_trailer_length} - ${quendal_date_length}")
if(quendal_at LESS 0)
  set(quendal_at 0)
endif()
string(SUBSTRING "${quendal_changelog_trailer}" ${quendal_at} -1 quendal_trailer_date)
if(NOT quendal_trailer_date STREQUAL "  ${QUENDAL_RELEASE_DATE_RFC2822}")
  message(FATAL_ERROR "debian/changelog's first entry is not dated ${QUENDAL_RELEASE_DATE_RFC2822}, the release date")
endif()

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

# The manual pages: the date and the version in .TH come from
# cmake/version.cmake; Debian wants them compressed with gzip -9n. Each
# program has its page in English; those named here also in Russian,
# which man shows in a Russian locale.
# The pages are installed in plain ASCII but for their NAME section: each
# Russian letter becomes its groff escape (\[u041F]), so that the text of a
# page does not depend on man reading its coding line. After a page's
# opening comments comes the Latin spelling of each letter (as a Russian
# passport spells a name), which groff uses only on a device without the
# letter: man under LANG=C, with no locale or in a Latin-1 locale shows the
# Russian texts spelled so, in place of a warning and a dropped letter for
# each. A page with any other character beyond ASCII is refused.
#   code of the capital, of the small letter; the letters; their spelling
#   ("-": none)
set(quendal_russian_letters
  "0410 0430 А а A a"
  "0411 0431 Б б B b"
  "0412 0432 В в V v"
  "0413 0433 Г г G g"
  "0414 0434 Д д D d"
  "0415 0435 Е е E e"
  "0401 0451 Ё ё E e"
  "0416 0436 Ж ж Zh zh"
  "0417 0437 З з Z z"
  "0418 0438 И и I i"
  "0419 0439 Й й I i"
  "041A 043A К к K k"
  "041B 043B Л л L l"
  "041C 043C М м M m"
  "041D 043D Н н N n"
  "041E 043E О о O o"
  "041F 043F П п P p"
  "0420 0440 Р р R r"
  "0421 0441 С с S s"
  "0422 0442 Т т T t"
  "0423 0443 У у U u"
  "0424 0444 Ф ф F f"
  "0425 0445 Х х Kh kh"
  "0426 0446 Ц ц Ts ts"
  "0427 0447 Ч ч Ch ch"
  "0428 0448 Ш ш Sh sh"
  "0429 0449 Щ щ Shch shch"
  "042A 044A Ъ ъ Ie ie"
  "042B 044B Ы ы Y y"
  "042C 044C Ь ь - -"
  "042D 044D Э э E e"
  "042E 044E Ю ю Iu iu"
  "042F 044F Я я Ia ia"
)
set(quendal_russian_pages quendal-update)
set(quendal_man_letters
    ".\\\" The Russian letters spelled in Latin letters where the device lacks them.\n")
foreach(letter IN LISTS quendal_russian_letters)
  string(REPLACE " " ";" fields "${letter}")
  list(GET fields 0 code_capital)
  list(GET fields 1 code_small)
  list(GET fields 4 latin_capital)
  list(GET fields 5 latin_small)
  if(latin_capital STREQUAL "-")
    set(latin_capital "\\&")
    set(latin_small "\\&")
  endif()
  string(APPEND quendal_man_letters ".fchar \\[u${code_capital}] ${latin_capital}\n"
                                    ".fchar \\[u${code_small}] ${latin_small}\n")
endforeach()

# quendal_escape_letters(VAR SOURCE): the Russian letters of VAR as groff
# escapes; any other character beyond ASCII is refused.
function(quendal_escape_letters var source)
  set(text "${${var}}")
  foreach(letter IN LISTS quendal_russian_letters)
    string(REPLACE " " ";" fields "${letter}")
    list(GET fields 0 code_capital)
    list(GET fields 1 code_small)
    list(GET fields 2 capital)
    list(GET fields 3 small)
    string(REPLACE "${capital}" "\\[u${code_capital}]" text "${text}")
    string(REPLACE "${small}" "\\[u${code_small}]" text "${text}")
  endforeach()
  string(REGEX MATCH "[^\t\n -~]" other "${text}")
  if(NOT other STREQUAL "")
    message(FATAL_ERROR "${source}: \"${other}\" is neither ASCII nor a Russian letter: write it as a groff escape")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The NAME section (the first .SH, to the next) stays as written: lexgrog,
# which makes the whatis line of man -k and apropos, reads its heading and
# its line as letters, not as escapes (ИМЯ in the Russian page); man reads
# them through the page's coding line.
function(quendal_manual_page source made destination)
  configure_file(${source} ${made}.source @ONLY)
  file(READ ${made}.source page)
  string(FIND "${page}" "\n.SH " name_at)
  if(name_at LESS 0)
    message(FATAL_ERROR "${source} has no NAME section")
  endif()
  math(EXPR name_at "${name_at} + 1")
  string(SUBSTRING "${page}" 0 ${name_at} head)
  string(SUBSTRING "${page}" ${name_at} -1 name)
  string(SUBSTRING "${name}" 1 -1 after_heading)
  string(FIND "${after_heading}" "\n.SH " end_at)
  if(end_at LESS 0)
    message(FATAL_ERROR "${source} has nothing after its NAME section")
  endif()
  math(EXPR end_at "${end_at} + 2")
  string(SUBSTRING "${name}" ${end_at} -1 tail)
  string(SUBSTRING "${name}" 0 ${end_at} name)
  quendal_escape_letters(head ${source})
  quendal_escape_letters(tail ${source})
  set(page "${head}${name}${tail}")
  string(REGEX MATCH "^(\\.\\\\\"[^\n]*\n)+" opening "${page}")
  if(opening STREQUAL "")
    message(FATAL_ERROR "${source} does not begin with its comments")
  endif()
  string(LENGTH "${opening}" length)
  string(SUBSTRING "${page}" ${length} -1 rest)
  file(WRITE ${made} "${opening}${quendal_man_letters}${rest}")
  quendal_gzip(${made})
  install(FILES ${made}.gz DESTINATION ${destination})
endfunction()

# On Windows each .exe carries, beside its version resource, the
# application manifest packaging/windows.manifest, resource 1 of type 24
# (RT_MANIFEST): the program runs with the rights of whoever starts it
# (asInvoker), so that Windows never takes a 32-bit program named
# "...update" for an installer and asks for an administrator, and it is
# written for Windows 7 to 11 (the supportedOS entries).
if(WIN32)
  set(quendal_manifest ${quendal_packaging}/windows.manifest)
  file(WRITE ${quendal_made}/manifest.rc
       "// Made by cmake/packaging.cmake: the application manifest of each .exe.\n"
       "1 24 \"${quendal_manifest}\"\n")
  set_source_files_properties(${quendal_made}/manifest.rc PROPERTIES OBJECT_DEPENDS ${quendal_manifest})
endif()

# The tools come from tools/ and may be switched off or not built on this
# system; install whichever of them exist, each with its manual page.
find_program(QUENDAL_GZIP gzip)
set(quendal_installed_programs)
foreach(program IN LISTS quendal_programs)
  if(NOT TARGET ${program})
    continue()
  endif()
  list(APPEND quendal_installed_programs ${program})
  quendal_version_resource(${program} "${quendal_about_${program}}")
  if(WIN32)
    target_sources(${program} PRIVATE ${quendal_made}/manifest.rc)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${quendal_bin_dir})
  if(NOT WIN32)
    quendal_manual_page(${quendal_docs}/${program}.1.in ${quendal_made}/man/${program}.1
                        ${CMAKE_INSTALL_MANDIR}/man1)
    if(program IN_LIST quendal_russian_pages)
      quendal_manual_page(${quendal_docs}/${program}.ru.1.in ${quendal_made}/man/ru/${program}.1
                          ${CMAKE_INSTALL_MANDIR}/ru/man1)
    endif()
  endif()
endforeach()

# Stripped as Debian's dh_strip strips a program: its symbols, and the
# .comment (the compiler's name and version) and .note sections too.
# cpack strips (CPACK_STRIP_FILES), and so does cmake --install --strip.
if(NOT WIN32 AND CMAKE_STRIP)
  string(CONFIGURE [==[
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program @quendal_installed_programs@)
        set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@quendal_bin_dir@/${program}")
        execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note "${file}"
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR "strip ${file}: ${status}")
        endif()
      endforeach()
    endif()
  ]==] quendal_strip_code @ONLY)
  install(CODE "${quendal_strip_code}")
endif()

# The guide as each system reads it. The source names the package's folder
# "quendal-update-ВЕРСИЯ-win32"; the installed guide has the version there.
# On Linux it is compressed, as Debian wants a document of its size; for
# Windows it is a plain text for Notepad on any Windows, without the
# Linux-only parts and Markdown's marks (plain-guide.cmake): UTF-8 with a
# byte-order mark and CR LF line ends.
configure_file(${quendal_docs}/guide-ru.md ${quendal_made}/guide-ru.source COPYONLY)
file(READ ${quendal_made}/guide-ru.source quendal_guide)
string(REPLACE "quendal-update-ВЕРСИЯ-" "quendal-update-${PROJECT_VERSION}-" quendal_guide "${quendal_guide}")
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/plain-guide.cmake)
  quendal_plain_guide(quendal_guide)
  string(ASCII 239 187 191 quendal_byte_order_mark)
  string(REPLACE "\n" "\r\n" quendal_guide "${quendal_guide}")
  file(WRITE ${quendal_made}/guide-ru.txt "${quendal_byte_order_mark}${quendal_guide}")
  install(FILES ${quendal_made}/guide-ru.txt DESTINATION ${quendal_doc_dir})
else()
  file(WRITE ${quendal_made}/guide-ru.md "${quendal_guide}")
  quendal_gzip(${quendal_made}/guide-ru.md)
  install(FILES ${quendal_made}/guide-ru.md.gz DESTINATION ${quendal_doc_dir})
endif()

if(WIN32)
  # Russian, for Notepad on any Windows: UTF-8 with a byte-order mark (in
  # the template) and CR LF line ends.
  configure_file(${quendal_packaging}/README-windows.txt.in ${quendal_made}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${quendal_made}/README.txt DESTINATION ${quendal_doc_dir})
else()
  configure_file(${quendal_debian}/changelog ${quendal_made}/changelog.Debian COPYONLY)
  quendal_gzip(${quendal_made}/changelog.Debian)
  install(FILES ${quendal_debian}/copyright ${quendal_made}/changelog.Debian.gz DESTINATION ${quendal_doc_dir})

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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${quendal_control_summary}")
set(CPACK_PACKAGE_DESCRIPTION "${quendal_control_description}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_MONOLITHIC_INSTALL ON)
# Every file of the package dated with the release date, whatever the
# environment says: cpack reads SOURCE_DATE_EPOCH when it writes the
# archive, after this file.
file(WRITE ${quendal_made}/cpack-project.cmake "set(ENV{SOURCE_DATE_EPOCH} ${QUENDAL_RELEASE_EPOCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${quendal_made}/cpack-project.cmake)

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
  set(CPACK_DEBIAN_PACKAGE_SECTION ${quendal_control_section})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY ${quendal_control_priority})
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

# Every folder in a package is rwxr-xr-x, whatever the builder's umask:
# cpack makes them with mkdir, which the umask narrows (under 077 every
# folder would be private, and the .deb another package than the one built
# under 022). So once the files are in cpack's staging folder, its folders
# are given their mode; the files have theirs from install().
file(WRITE ${quendal_made}/cpack-folder-modes.cmake [==[
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
]==])
set(CPACK_PRE_BUILD_SCRIPTS ${quendal_made}/cpack-folder-modes.cmake)
# The .deb's own members (debian-binary, control.tar.gz, data.tar.gz) carry
# in their ar headers the mode of the files cpack wrote for them, narrowed
# by the umask too: each is set to 100644, as dpkg-deb writes it. An ar
# header is text: 60 bytes, the mode 8 of them from the 40th, the size 10
# from the 48th; the members follow one another from byte 8, each padded
# to an even length.
if(NOT WIN32)
  file(WRITE ${quendal_made}/cpack-member-modes.cmake [==[
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  file(SIZE "${package}" end)
  set(offset 8)
  while(offset LESS end)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
                            sh "${package}" ${mode_at}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${package}: the mode of the ar member at byte ${offset}: ${status}")
    endif()
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
]==])
  set(CPACK_POST_BUILD_SCRIPTS ${quendal_made}/cpack-member-modes.cmake)
endif()

include(CPack)
