# The simulated server's own behaviour (scripted procedures, paced streaming),
# connect() through discovery against it, and the sv-sim-server program. The
# discovery tests need the fixed port 6746: the whole suite runs in a private
# network namespace that the wrapper makes (they skip where none can be made).
file(GLOB simserver_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME simserver SOURCES ${simserver_sources}
  WRAPPER sh ${PROJECT_SOURCE_DIR}/scripts/run_in_netns.sh
  TIMEOUT 180)
target_compile_definitions(test_simserver PRIVATE SVAPI_SIM_SERVER_PATH="$<TARGET_FILE:sv-sim-server>")
add_dependencies(test_simserver sv-sim-server)

# Sessions with a server on 127.0.0.1 make names in /dev/shm: the suites
# that make them take turns (svapi_local_sessions, see tests/CMakeLists.txt).
set_property(TEST simserver APPEND PROPERTY RESOURCE_LOCK svapi_local_sessions)
