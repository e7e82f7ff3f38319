cmake_minimum_required(VERSION 3.25)
# Checks that the types of guarded_types.txt are the ones the README names and the ones the headers
# guard:
#  - between the lines `<!-- guarded types: ... -->` and `<!-- end of guarded types -->` of the
#    README, the capitalised names in backquotes (`Name`; not `function`, paths or qualified names)
#    are the list's names, each as often as the list has it;
#  - the namespace-scope structs of the headers under <root>/vemo_tools, vemo_core and
#    vemo_inference that have VEMO_TOOLS_NAME_OPTIONS_FIRST (once) are the list's types, each in
#    the header the list names, and the guard appears nowhere else.
# The headers are read as text, formatted as the project formats them: a namespace-scope struct
# begins with `struct Name ... {` and ends with `};`, both at the start of a line.
#   cmake -DLIST=<guarded_types.txt> -DREADME=<README.md> -DROOT=<source root> -P check_guarded_types.cmake
include(${CMAKE_CURRENT_LIST_DIR}/guarded_types.cmake)
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
vemo_read_guarded_types("${LIST}" listed)
get_filename_component(list_name "${LIST}" NAME)
set(guard "VEMO_TOOLS_NAME_OPTIONS_FIRST")
set(failures "")

# One occurrence of `item` taken out of the list `items`; `found` says whether there was one.
macro(take_one items item found)
  list(FIND ${items} "${item}" at)
  if(at EQUAL -1)
    set(${found} FALSE)
  else()
    list(REMOVE_AT ${items} ${at})
    set(${found} TRUE)
  endif()
endmacro()

# ---- The README -----------------------------------------------------------------------------------
file(READ "${README}" readme)
string(REGEX MATCHALL "\n<!-- guarded types: [^\n]*-->\n" opening "${readme}")
list(LENGTH opening openings)
string(FIND "${readme}" "\n<!-- guarded types: " start)
string(FIND "${readme}" "\n<!-- end of guarded types -->" end)
if(NOT openings EQUAL 1 OR end EQUAL -1 OR end LESS start)
  string(APPEND failures "the README has no one part between `<!-- guarded types: ... -->` and "
                         "`<!-- end of guarded types -->`\n")
else()
  math(EXPR length "${end} - ${start}")
  string(SUBSTRING "${readme}" ${start} ${length} part)
  string(REGEX MATCHALL "`[A-Z][A-Za-z0-9_]*`" quoted "${part}")
  set(unnamed ${listed_names})
  foreach(token IN LISTS quoted)
    string(REPLACE "`" "" name "${token}")
    take_one(unnamed "${name}" found)
    if(NOT found)
      string(APPEND failures "the README lists `${name}`, which ${list_name} does not (or not as often)\n")
    endif()
  endforeach()
  foreach(name IN LISTS unnamed)
    string(APPEND failures "the README does not list `${name}` (or not as often as ${list_name})\n")
  endforeach()
endif()

# ---- The headers ----------------------------------------------------------------------------------
# A CMake list cannot carry `;`, `[` or `]` in its items: the text is read with stand-ins for them,
# and `\n};` (a struct's end) becomes one character, so that a struct is the shortest match.
string(ASCII 1 struct_end)
string(ASCII 2 semicolon)
string(ASCII 3 open_bracket)
string(ASCII 4 close_bracket)
set(unfound "")
foreach(type header name IN ZIP_LISTS listed_types listed_headers listed_names)
  set(key "${header}: ${name}")
  if(key IN_LIST unfound)
    string(APPEND failures "${list_name} lists ${type} of ${header} twice\n")
  endif()
  list(APPEND unfound "${key}")
endforeach()

file(GLOB_RECURSE headers RELATIVE "${ROOT}" "${ROOT}/vemo_tools/*.hpp" "${ROOT}/vemo_core/*.hpp"
     "${ROOT}/vemo_inference/*.hpp")
list(SORT headers)
set(structs 0)
foreach(header IN LISTS headers)
  file(READ "${ROOT}/${header}" text)
  string(REPLACE "\n};" "\n${struct_end}" text "${text}")
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open_bracket}" text "${text}")
  string(REPLACE "]" "${close_bracket}" text "${text}")
  string(REGEX MATCHALL "${guard}${semicolon}" uses "${text}")
  list(LENGTH uses uses)
  if(uses EQUAL 0)
    continue()
  endif()
  string(REGEX MATCHALL "\nstruct [A-Za-z_][A-Za-z0-9_]*[^\n{${semicolon}]*{\n[^${struct_end}]*${struct_end}" blocks
         "${text}")
  set(inside 0)
  foreach(block IN LISTS blocks)
    string(REGEX MATCHALL "${guard}${semicolon}" block_uses "${block}")
    list(LENGTH block_uses block_uses)
    if(block_uses EQUAL 0)
      continue()
    endif()
    math(EXPR inside "${inside} + ${block_uses}")
    string(REGEX MATCH "^\nstruct ([A-Za-z_][A-Za-z0-9_]*)" _ "${block}")
    set(name "${CMAKE_MATCH_1}")
    if(NOT block_uses EQUAL 1)
      string(APPEND failures "${header}: ${name} has ${guard} more than once\n")
      continue()
    endif()
    math(EXPR structs "${structs} + 1")
    take_one(unfound "${header}: ${name}" found)
    if(NOT found)
      string(APPEND failures "${header}: ${name} has ${guard} but is not listed in ${list_name}\n")
    endif()
  endforeach()
  if(uses GREATER inside)
    string(APPEND failures "${header}: ${guard} outside a namespace-scope struct\n")
  endif()
endforeach()
foreach(key IN LISTS unfound)
  string(APPEND failures "${key}: listed in ${list_name}, but no struct there has ${guard}\n")
endforeach()

if(NOT failures STREQUAL "")
  message(NOTICE "${failures}")  # unwrapped, unlike FATAL_ERROR's text
  message(FATAL_ERROR "${list_name}, the README and the headers disagree")
endif()
message(STATUS "${structs} guarded types, listed and named in the README")
