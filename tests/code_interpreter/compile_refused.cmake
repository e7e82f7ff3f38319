cmake_minimum_required(VERSION 3.25)
# Runs the compile command given after `--`, which GCC 12 must refuse, and keeps its output in LOG
# for the tests that look for their refusal there. Fails when the command compiles, or when an
# error is not GCC 12's refusal of a braced temporary ("array used as initializer"): then a call is
# wrong, and its refusal would prove nothing.
#
# After a few refusals GCC may give up on the rest of the source ("confused by earlier errors,
# bailing out"). The command then runs again with BRACED_AFTER set to the line of the last
# refusal: the source braces only what comes after that line, so each round goes further.
#   cmake -DLOG=<file> -P compile_refused.cmake -- <compiler> <arguments>...
set(command "")
set(after FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after TRUE)
  endif()
endforeach()

set(log "")
set(braced_after 0)
while(TRUE)
  execute_process(COMMAND ${command} -DBRACED_AFTER=${braced_after}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  string(APPEND log "${output}")
  if(result EQUAL 0)
    file(WRITE "${LOG}" "${log}")
    message(FATAL_ERROR "compiled after line ${braced_after}, but every call there should have been refused")
  endif()
  string(REGEX MATCHALL "[^\n]*error: [^\n]*" errors "${output}")
  set(others ${errors})
  list(FILTER others EXCLUDE REGEX "error: array used as initializer$")
  if(others)
    file(WRITE "${LOG}" "${log}")
    list(JOIN others "\n" others)
    message(FATAL_ERROR "errors other than refusals:\n${others}")
  endif()
  if(NOT output MATCHES "bailing out")
    break()
  endif()
  set(last_refusal ${braced_after})
  foreach(error IN LISTS errors)
    if(error MATCHES ":([0-9]+):[0-9]+: error: array used as initializer$" AND CMAKE_MATCH_1 GREATER last_refusal)
      set(last_refusal ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(last_refusal EQUAL braced_after)
    file(WRITE "${LOG}" "${log}")
    message(FATAL_ERROR "the compiler gave up after line ${braced_after} before refusing anything more")
  endif()
  set(braced_after ${last_refusal})
endwhile()
file(WRITE "${LOG}" "${log}")
message(STATUS "refused, as ${LOG} shows")
