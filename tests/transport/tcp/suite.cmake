file(GLOB tcp_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME tcp SOURCES ${tcp_sources} TIMEOUT 120)
