# The rooms of the house (docs/architecture.md) as targets. Each room's
# headers are reached through a folder of its own in the build tree,
# rooms/TARGET/PREFIX/NAME, a link to the header in the sources: a room's
# include path then holds its own headers and those of the rooms it links,
# nothing else, and an include of any other room's header by its name
# ("port/com_port.h" or <port/com_port.h>) does not compile. What the
# include path cannot stop, a path relative to the source ("../port/
# com_port.h") or a header in the same folder, the house check finds
# (tests/house/): with the tests built, each room's objects are compiled
# through cmake/include-tree.sh, which keeps the compiler's tree of
# includes beside each object.
#
#   quendal_room(TARGET [PREFIX DIR] [HEADERS FILE...] [PRIVATE_HEADERS FILE...]
#                [SYSTEM] [FORBID GROUP...])
#
#   PREFIX           the folder its headers are included by: "protocol" for
#                    "protocol/protocol.h"
#   HEADERS          the room's headers for the rooms that link it
#   PRIVATE_HEADERS  headers for the room's own sources only
#   SYSTEM           the room may include the operating system's headers
#   FORBID           groups of functions its static library must not call
#                    (tests/house/check-rooms.sh: print, end, signal, keys,
#                    clock, line)
#
# The rooms a room may use are the rooms it links (target_link_libraries),
# and nothing else.
include_guard(GLOBAL)

set(quendal_rooms_dir ${CMAKE_BINARY_DIR}/rooms)
set(quendal_include_tree ${CMAKE_CURRENT_LIST_DIR}/include-tree.sh)

# Each header as a link in FOLDER/PREFIX; the links' paths into `staged`.
function(quendal_stage_headers folder prefix staged)
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder}/${prefix})
  set(paths)
  foreach(header IN LISTS ARGN)
    cmake_path(GET header FILENAME name)
    file(CREATE_LINK ${header} ${folder}/${prefix}/${name} SYMBOLIC)
    list(APPEND paths ${folder}/${prefix}/${name})
  endforeach()
  set(${staged} ${paths} PARENT_SCOPE)
endfunction()

# Each path made absolute against BASE; the list into `var`.
function(quendal_absolute_paths var base)
  set(paths)
  foreach(path IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${base} NORMALIZE)
    list(APPEND paths ${path})
  endforeach()
  set(${var} ${paths} PARENT_SCOPE)
endfunction()

function(quendal_room target)
  cmake_parse_arguments(PARSE_ARGV 1 room "SYSTEM" "PREFIX" "HEADERS;PRIVATE_HEADERS;FORBID")
  if(room_UNPARSED_ARGUMENTS OR ((room_HEADERS OR room_PRIVATE_HEADERS) AND NOT room_PREFIX))
    message(FATAL_ERROR "quendal_room(${target}): headers need a PREFIX; and only HEADERS, PRIVATE_HEADERS, SYSTEM, FORBID")
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(source_dir ${target} SOURCE_DIR)
  quendal_absolute_paths(public ${source_dir} ${room_HEADERS})
  quendal_absolute_paths(private ${source_dir} ${room_PRIVATE_HEADERS})

  # The files that are the room's own: its sources, its headers and their
  # links in the build tree.
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    set(sources)  # an interface library has none
  endif()
  quendal_absolute_paths(files ${source_dir} ${sources})
  list(APPEND files ${public} ${private})

  set(visibility PUBLIC)
  if(type STREQUAL "EXECUTABLE")
    set(visibility PRIVATE)
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    set(visibility INTERFACE)
  endif()
  if(public)
    quendal_stage_headers(${quendal_rooms_dir}/${target} ${room_PREFIX} staged ${public})
    target_include_directories(${target} ${visibility} ${quendal_rooms_dir}/${target})
    list(APPEND files ${staged})
  endif()
  if(private)
    quendal_stage_headers(${quendal_rooms_dir}/${target}.private ${room_PREFIX} staged ${private})
    target_include_directories(${target} PRIVATE ${quendal_rooms_dir}/${target}.private)
    list(APPEND files ${staged})
  endif()

  set(system no)
  if(room_SYSTEM)
    set(system yes)
  endif()
  set_target_properties(${target} PROPERTIES
    QUENDAL_ROOM_FILES "${files}"
    QUENDAL_ROOM_SYSTEM ${system}
    QUENDAL_ROOM_FORBID "${room_FORBID}")
  set_property(GLOBAL APPEND PROPERTY QUENDAL_ROOMS ${target})
  if(QUENDAL_BUILD_TESTS AND NOT type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER bash ${quendal_include_tree}
      ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()
