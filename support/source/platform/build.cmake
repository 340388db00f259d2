# platform/ - the Linux layer under everything else.

# Builds with the test suites carry the kill points (hv_kill_point.h) that the
# crash tests end the process at.
if(HV_TESTS)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/support/source/platform/hv_kill_point.cpp
                              PROPERTIES COMPILE_DEFINITIONS HV_TEST_KILL_POINTS=1)
endif()
