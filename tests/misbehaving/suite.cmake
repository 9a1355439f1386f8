# Misbehaving servers: the simulated server scripted to break the protocol,
# and raw loopback servers that speak whatever bytes a scenario chooses. The
# C interface's pointer checks on a live session need its internals, which
# the capi suite builds as a static library.
file(GLOB misbehaving_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME misbehaving SOURCES ${misbehaving_sources} TIMEOUT 300)
if(TARGET svapi_capi_static)
  target_link_libraries(test_misbehaving PRIVATE svapi_capi_static)
else()
  message(FATAL_ERROR "the misbehaving suite needs svapi_capi_static from tests/capi")
endif()
# Creates and removes session names in /dev/shm throughout (see tests/stress).
set_tests_properties(misbehaving PROPERTIES RESOURCE_LOCK svapi_names_misbehaving)
