# The one version of the project and its release date, and what is made of
# them: a header for the programs that show their version, and on Windows a
# version resource for each .exe. Included right after project().
#
# The version is project(VERSION) in the top-level CMakeLists.txt; the date
# of that release is QUENDAL_RELEASE_DATE (YYYY-MM-DD). The manual pages
# and the Windows README take both from here; debian/changelog, which must
# state them literally, is checked against them (cmake/packaging.cmake).
include_guard(GLOBAL)

set(QUENDAL_RELEASE_DATE 2026-12-22)

# The release date as RFC 2822 wants it in the Debian changelog, with its
# day of the week (Zeller's congruence).
string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" quendal_date_ok "${QUENDAL_RELEASE_DATE}")
if(NOT quendal_date_ok)
  message(FATAL_ERROR "QUENDAL_RELEASE_DATE must be YYYY-MM-DD, not ${QUENDAL_RELEASE_DATE}")
endif()
math(EXPR quendal_year "${CMAKE_MATCH_1}")
math(EXPR quendal_month "1${CMAKE_MATCH_2} - 100")
math(EXPR quendal_day "1${CMAKE_MATCH_3} - 100")
set(quendal_y ${quendal_year})
set(quendal_m ${quendal_month})
if(quendal_m LESS 3)
  math(EXPR quendal_m "${quendal_m} + 12")
  math(EXPR quendal_y "${quendal_y} - 1")
endif()
math(EXPR quendal_weekday
  "(${quendal_day} + (13 * (${quendal_m} + 1)) / 5 + ${quendal_y} + ${quendal_y} / 4 - ${quendal_y} / 100 + ${quendal_y} / 400) % 7")
set(quendal_weekdays Sat Sun Mon Tue Wed Thu Fri)
set(quendal_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET quendal_weekdays ${quendal_weekday} quendal_weekday_name)
math(EXPR quendal_month_index "${quendal_month} - 1")
list(GET quendal_months ${quendal_month_index} quendal_month_name)
set(QUENDAL_RELEASE_DATE_RFC2822
    "${quendal_weekday_name}, ${CMAKE_MATCH_3} ${quendal_month_name} ${quendal_year} 00:00:00 +0000")

# The release date as seconds since 1970 (its midnight, UTC): the
# SOURCE_DATE_EPOCH of the packages, so that every file in them carries
# that date and two builds of one commit give the same bytes. Days from
# the civil date, with March as the first month of the year.
if(quendal_month GREATER 2)
  math(EXPR quendal_march_month "${quendal_month} - 3")
  set(quendal_march_year ${quendal_year})
else()
  math(EXPR quendal_march_month "${quendal_month} + 9")
  math(EXPR quendal_march_year "${quendal_year} - 1")
endif()
math(EXPR QUENDAL_RELEASE_EPOCH
  "(${quendal_march_year} * 365 + ${quendal_march_year} / 4 - ${quendal_march_year} / 100 + ${quendal_march_year} / 400 + (153 * ${quendal_march_month} + 2) / 5 + ${quendal_day} - 1 - 719468) * 86400")

# The copyright as debian/copyright states it ("2026 quendal-update
# maintainers"), for the Windows version resource.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../debian/copyright quendal_copyright REGEX "^Copyright: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: *" "" QUENDAL_COPYRIGHT "${quendal_copyright}")
if(QUENDAL_COPYRIGHT STREQUAL "")
  message(FATAL_ERROR "debian/copyright has no Copyright: line")
endif()

# quendal/version.h: kVersion, for --version.
set(quendal_generated ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${quendal_generated}/quendal/version.h @ONLY)
add_library(quendal_version INTERFACE)
quendal_room(quendal_version PREFIX quendal HEADERS ${quendal_generated}/quendal/version.h)

# quendal_version_resource(TARGET DESCRIPTION): on Windows, a VERSIONINFO
# resource in TARGET's .exe, so that its properties name the product, the
# version and what the program is. Does nothing elsewhere.
if(WIN32)
  enable_language(RC)
endif()
set(quendal_version_dir ${CMAKE_CURRENT_LIST_DIR})
function(quendal_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(QUENDAL_FILE_DESCRIPTION "${description}")
  set(QUENDAL_ORIGINAL_FILENAME "${target}.exe")
  set(QUENDAL_INTERNAL_NAME "${target}")
  set(rc ${quendal_generated}/${target}.rc)
  configure_file(${quendal_version_dir}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
