# The README's programs are the files under examples/ (which the build compiles), not copies.
set(vemo_readme_check ${CMAKE_CURRENT_LIST_DIR}/check_examples.cmake)
add_test(NAME readme.ProgramsAreTheExampleFiles
         COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DROOT=${PROJECT_SOURCE_DIR}
                 -P ${vemo_readme_check})
set_tests_properties(readme.ProgramsAreTheExampleFiles PROPERTIES LABELS unit)
# The check itself: each fixture must fail, for its own reason.
foreach(row IN ITEMS "differs|the README's block differs from the file"
                     "unmarked|a program without an example marker"
                     "missing|there is no such file")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 fixture)
  list(GET row 1 reason)
  add_test(NAME readme.CheckRejects.${fixture}
           COMMAND ${CMAKE_COMMAND} -DREADME=${CMAKE_CURRENT_LIST_DIR}/fixtures/${fixture}.md
                   -DROOT=${PROJECT_SOURCE_DIR} -P ${vemo_readme_check})
  set_tests_properties(readme.CheckRejects.${fixture} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "${reason}")
endforeach()
