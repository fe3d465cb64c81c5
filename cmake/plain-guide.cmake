# quendal_plain_guide(TEXT_VAR): the technician's guide (Markdown) as the
# Windows package carries it, a plain text for Notepad made from the same
# source. Left out: each "## N." section whose heading names Linux, with
# its line in the contents, and every line from one "<!-- Linux -->" line
# to the next "<!-- /Linux -->" line; the sections after one left out are
# numbered on, in the contents and in the references ("раздел 11").
# Markdown's marks go: the heading's "#", "**" and the backticks. Lines
# stay as they are otherwise, so that the indented commands stay commands.
include_guard(GLOBAL)

function(quendal_plain_guide text_var)
  set(text "${${text_var}}")
  # One list element a line: the list's own marks kept out of the text.
  string(REPLACE ";" "@QUENDAL_SEMICOLON@" text "${text}")
  string(REPLACE "[" "@QUENDAL_OPEN@" text "${text}")
  string(REPLACE "]" "@QUENDAL_CLOSE@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  # The sections: which stay, and their numbers from here on.
  set(next 1)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9]+)\\. (.*)$")
      set(number ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_2 MATCHES "Linux")
        set(renumbered_${number} "")
      else()
        set(renumbered_${number} ${next})
        math(EXPR next "${next} + 1")
      endif()
    endif()
  endforeach()

  set(out "")
  set(skipping OFF)     # inside <!-- Linux --> ... <!-- /Linux -->
  set(in_section ON)    # inside a section that stays
  set(blank OFF)        # the last line written was empty
  set(contents ON)      # before the first section
  foreach(line IN LISTS lines)
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "<!-- Linux -->")
      set(skipping ON)
      continue()
    elseif(stripped STREQUAL "<!-- /Linux -->")
      set(skipping OFF)
      continue()
    endif()
    if(line MATCHES "^## ([0-9]+)\\. (.*)$")
      set(contents OFF)
      set(number ${CMAKE_MATCH_1})
      if(renumbered_${number} STREQUAL "")
        set(in_section OFF)
        continue()
      endif()
      set(in_section ON)
      set(line "${renumbered_${number}}. ${CMAKE_MATCH_2}")
    elseif(line MATCHES "^## ")
      set(in_section ON)
    endif()
    if(skipping OR NOT in_section)
      continue()
    endif()
    if(contents AND line MATCHES "^([0-9]+)\\. (.*)$")
      set(number ${CMAKE_MATCH_1})
      if(DEFINED renumbered_${number})
        if(renumbered_${number} STREQUAL "")
          continue()
        endif()
        set(line "${renumbered_${number}}. ${CMAKE_MATCH_2}")
      endif()
    endif()
    string(REGEX REPLACE "^#+ " "" line "${line}")
    string(REPLACE "**" "" line "${line}")
    string(REPLACE "`" "" line "${line}")
    # References to the sections that moved up.
    foreach(number RANGE 1 99)
      if(DEFINED renumbered_${number} AND NOT renumbered_${number} STREQUAL "" AND
         NOT renumbered_${number} EQUAL number)
        string(REGEX REPLACE "(раздел[^ ]*) ${number}([^0-9]|$)" "\\1 ${renumbered_${number}}\\2" line "${line}")
      endif()
    endforeach()
    # One empty line where a left-out part leaves two.
    if(line STREQUAL "")
      if(blank)
        continue()
      endif()
      set(blank ON)
    else()
      set(blank OFF)
    endif()
    string(APPEND out "${line}\n")
  endforeach()
  string(REPLACE "@QUENDAL_SEMICOLON@" ";" out "${out}")
  string(REPLACE "@QUENDAL_OPEN@" "[" out "${out}")
  string(REPLACE "@QUENDAL_CLOSE@" "]" out "${out}")
  string(REGEX REPLACE "\n+$" "\n" out "${out}")
  set(${text_var} "${out}" PARENT_SCOPE)
endfunction()

# As a script, for the package checks: cmake -DIN=guide.md -DOUT=guide.txt
# -P plain-guide.cmake writes the plain text of IN (LF line ends) to OUT.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED IN AND DEFINED OUT)
  file(READ "${IN}" quendal_guide)
  quendal_plain_guide(quendal_guide)
  file(WRITE "${OUT}" "${quendal_guide}")
endif()
