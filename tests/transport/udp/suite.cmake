file(GLOB udp_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME udp SOURCES ${udp_sources} TIMEOUT 120)
