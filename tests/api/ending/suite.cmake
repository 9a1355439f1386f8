# Ending a session from any thread: destruction while a listener is inside a
# session call, disconnect from a data listener, exit() and the fatal path on
# a session thread (in child processes), connect attempts that fail part-way,
# and the order of a lost connection's report against a reconnect. The child
# processes use the C interface, whose internals come from svapi_capi_static
# (tests/CMakeLists.txt).
file(GLOB ending_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME ending SOURCES ${ending_sources} TIMEOUT 180)
target_link_libraries(test_ending PRIVATE svapi_capi_static)
# Makes and removes local sessions' names in /dev/shm: takes turns with the
# other suites that do (svapi_local_sessions, see tests/CMakeLists.txt).
set_tests_properties(ending PROPERTIES RESOURCE_LOCK svapi_local_sessions)
if(SVAPI_SANITIZE STREQUAL "thread")
  set_property(TEST ending APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
