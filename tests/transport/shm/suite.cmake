# The shared-memory suite, with a small program that plays the server's
# (opening) side of the shared objects in a process of its own.
add_executable(shm_peer ${CMAKE_CURRENT_LIST_DIR}/peer/ShmPeer.cpp)
target_link_libraries(shm_peer PRIVATE svapi_static)

file(GLOB shm_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME shm SOURCES ${shm_sources} TIMEOUT 120)
target_compile_definitions(test_shm PRIVATE SHM_PEER_PATH="$<TARGET_FILE:shm_peer>")
add_dependencies(test_shm shm_peer)
# Makes names in /dev/shm: takes turns with the other suites that make local
# sessions' names (svapi_local_sessions, see tests/CMakeLists.txt).
set_tests_properties(shm PROPERTIES RESOURCE_LOCK svapi_local_sessions)
