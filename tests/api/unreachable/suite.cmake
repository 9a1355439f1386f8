# Connecting to a host that never answers. The host is an address that the
# private network namespace of scripts/run_in_netns.sh routes over its only
# interface, loopback, where nothing takes it: every SYN is dropped without a
# word, as by a firewall, and nothing leaves the namespace. Outside such a
# namespace the tests that need the host skip. The C functions need the C
# library's internals, which tests/CMakeLists.txt builds as a static library.
file(GLOB unreachable_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME unreachable SOURCES ${unreachable_sources}
  WRAPPER sh ${PROJECT_SOURCE_DIR}/scripts/run_in_netns.sh
  TIMEOUT 120)
target_link_libraries(test_unreachable PRIVATE svapi_capi_static)
