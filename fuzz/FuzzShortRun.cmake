# Script behind the *_fuzz_short tests (see FuzzShortTest.cmake): one short
# fuzzer run from the committed seeds into a work corpus of its own, made
# fresh for this run and removed after it. Inputs found by earlier runs are
# never loaded again, so a run executes the same inputs every time (with its
# fixed seed) and takes the same time.
#
# cmake -DFUZZER=<binary> -DSEEDS=<seed directory> -DWORK_ROOT=<directory>
#       -DNAME=<name> "-DOPTIONS=<libFuzzer options, space-separated>" -P FuzzShortRun.cmake
foreach(required FUZZER SEEDS WORK_ROOT NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "FuzzShortRun.cmake: ${required} not set")
  endif()
endforeach()

# A directory per run: runs of the same test from two shells at once (the
# build tree is shared) must not write into or remove each other's corpus.
string(RANDOM LENGTH 10 suffix)
set(work ${WORK_ROOT}/${NAME}-${suffix})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

separate_arguments(options UNIX_COMMAND "${OPTIONS}")
# The first corpus directory takes the new inputs; the seeds are only read.
execute_process(COMMAND ${FUZZER} ${options} ${work} ${SEEDS} RESULT_VARIABLE status)
file(REMOVE_RECURSE ${work})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME}: ${FUZZER} ended with ${status}")
endif()
