# The test program is also the server child it forks and starts again with
# --server-child, so it has its own main.
file(GLOB faults_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME faults SOURCES ${faults_sources} TIMEOUT 120)
# Creates and removes session names in /dev/shm throughout, so it runs apart
# from the session suite (see tests/api/session/suite.cmake).
set_tests_properties(faults PROPERTIES RESOURCE_LOCK svapi_names_faults)
