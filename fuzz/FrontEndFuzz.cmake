# libFuzzer targets of the loader's front end: the shell argument parser and
# the boot-option front end. Included by this directory's CMakeLists.txt in the
# sanitizer tree only. The system code is compiled into each fuzzer so that
# coverage instrumentation reaches it.

function(corvane_fuzz_sources out)
  set(all)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE absolute)
      list(APPEND all ${absolute})
    endforeach()
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# corvane_front_end_fuzzer(<name> <source> <max_len> LIBS <system libraries compiled in>)
function(corvane_front_end_fuzzer name source max_len)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  corvane_fuzz_sources(sources ${ARG_LIBS})
  add_executable(${name} ${source} ${sources})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  foreach(lib IN LISTS ARG_LIBS)
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  # The libraries themselves too, for what they depend on; their objects
  # compiled in above take precedence over the archived copies.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} runtime simfw)
  corvane_fuzz_short_test(${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
                          -runs=10000 -seed=1 -max_len=${max_len} -timeout=30)
endfunction()

corvane_front_end_fuzzer(shellargs_fuzz ShellArgParseFuzz.cpp 512 LIBS shellargs)
# The whole boot-option front end, with the kernel start stood in for in
# the fuzzer itself (the starter library gives only the ATAG refusal).
corvane_front_end_fuzzer(loadoptions_fuzz LoadOptionsFuzz.cpp 1024
                         LIBS vantrel_frontend shellargs devpath)
# Device paths to text (and the from-text parser on what they print): any
# node bytes, lengths included.
corvane_front_end_fuzzer(devpath_totext_fuzz DevPathToTextFuzz.cpp 4096 LIBS devpath)
