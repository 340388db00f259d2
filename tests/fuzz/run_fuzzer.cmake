# run_fuzzer.cmake - one bounded libFuzzer run (cmake -P): new inputs go to a
# working folder in the build tree, crashes to its "findings" folder; copy a
# finding into the source corpus so the normal test build replays it.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/findings)
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10
                        -artifact_prefix=${WORK}/findings/ ${WORK}/corpus ${CORPUS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a failing input (exit ${result}); see ${WORK}/findings")
endif()
