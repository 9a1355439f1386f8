# The session's threads against each other: listeners that connect, disconnect
# or destroy the session while the server ends the connection, exit() and the
# fatal path while other callbacks wait, retired data threads of a listener
# that keeps reconnecting, replies beyond the protocol's codes, a forked child
# of a process with a live session, and a full notification queue. Every case
# runs in a child process of its own (this program started again with
# --threads-child NAME), under a bound, so a case that hangs fails alone. The
# children use the C interface too, whose internals come from
# svapi_capi_static (tests/CMakeLists.txt).
file(GLOB threads_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME threads SOURCES ${threads_sources} TIMEOUT 900)
target_link_libraries(test_threads PRIVATE svapi_capi_static)
# Makes and removes local sessions' names in /dev/shm: takes turns with the
# other suites that do (svapi_local_sessions, see tests/CMakeLists.txt).
set_tests_properties(threads PROPERTIES RESOURCE_LOCK svapi_local_sessions)
if(SVAPI_SANITIZE STREQUAL "thread")
  set_property(TEST threads APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
