# The one version of the project and its release date, and what is made of
# them: a header for the programs that show their version, and on Windows a
# version resource for each .exe. Included right after project().
#
# The version is project(VERSION) in the top-level CMakeLists.txt; the date
# of that release is QUENDAL_RELEASE_DATE (YYYY-MM-DD). The manual pages,
# the Debian changelog and the Windows README take both from here.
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
