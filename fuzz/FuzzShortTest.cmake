# corvane_fuzz_short_test(<fuzzer target> <seed directory> <libFuzzer options...>)
# registers <fuzzer target>_short: a short run of the fuzzer from the
# committed seeds in <seed directory>, through FuzzShortRun.cmake so that
# every run starts from those seeds alone. Crash files go to this build
# directory (the test's working directory), as libFuzzer names them.
function(corvane_fuzz_short_test fuzzer seeds)
  list(JOIN ARGN " " options)
  add_test(NAME ${fuzzer}_short
           COMMAND ${CMAKE_COMMAND}
                   -DFUZZER=$<TARGET_FILE:${fuzzer}> -DSEEDS=${seeds}
                   -DWORK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/fuzz-work -DNAME=${fuzzer}
                   "-DOPTIONS=${options}"
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/FuzzShortRun.cmake
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${fuzzer}_short PROPERTIES TIMEOUT 300)
endfunction()
