# Hostile local processes beside a connected session (some cases hold the
# channel lock for seconds on purpose). The test program is also
# the hostile process it starts again with --hostile, so it has its own main.
file(GLOB hostile_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME hostile SOURCES ${hostile_sources} TIMEOUT 600)
# Creates and removes session names in /dev/shm throughout, like the
# misbehaving suite, so it runs apart from the session suite as that one does
# (and, sharing its lock, never beside the misbehaving suite).
set_tests_properties(hostile PROPERTIES RESOURCE_LOCK svapi_names_misbehaving)
