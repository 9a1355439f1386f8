# Misbehaving servers: the simulated server scripted to break the protocol,
# and raw loopback servers that speak whatever bytes a scenario chooses. The
# C interface's pointer checks on a live session need its internals, which
# tests/CMakeLists.txt builds as a static library.
file(GLOB misbehaving_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME misbehaving SOURCES ${misbehaving_sources} TIMEOUT 300)
target_link_libraries(test_misbehaving PRIVATE svapi_capi_static)
# Creates and removes session names in /dev/shm throughout, so it runs apart
# from the session suite (see tests/api/session/suite.cmake).
set_tests_properties(misbehaving PROPERTIES RESOURCE_LOCK svapi_names_misbehaving)
