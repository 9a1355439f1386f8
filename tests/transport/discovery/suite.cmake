# Discovery and everything else that needs the fixed port 6746, a broadcast or
# a bind to every address: run in a private network namespace that the wrapper
# makes for the whole suite (the tests skip where it cannot be made).
file(GLOB discovery_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME discovery SOURCES ${discovery_sources}
  WRAPPER sh ${PROJECT_SOURCE_DIR}/scripts/run_in_netns.sh
  TIMEOUT 120)
