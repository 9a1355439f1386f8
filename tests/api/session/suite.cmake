# Sessions against the simulated server on both data paths: connect, data,
# listeners, screens, and connect cycles that must leave no thread,
# descriptor or shared-memory name behind.
file(GLOB session_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME session SOURCES ${session_sources})
# The suite runs apart from the suites that make and remove session names in
# /dev/shm all the time: misbehaving and hostile (which share their lock, so
# they do not run beside each other either), faults and stress (which may run
# beside each other and beside those two), and tracking and calibration. Its
# cycle test counts only the names of its own process (countSessionNamesOf in
# tests/support/Bounds.h), which no other process changes. It does not take
# svapi_local_sessions, so simserver, ending, shm and the capi tests may run
# beside it.
set_tests_properties(session PROPERTIES RESOURCE_LOCK
  "svapi_local_shm_names;svapi_names_faults;svapi_names_misbehaving;svapi_names_stress")
