# The C interface. Its internals are linked only into libSVApiC.so, so the
# GoogleTest suite gets them from svapi_capi_static (tests/CMakeLists.txt);
# the C programs below are built as C11 against SVApiC.h and link
# libSVApiC.so alone.
file(GLOB capi_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME capi SOURCES ${capi_test_sources} TIMEOUT 120)
target_link_libraries(test_capi PRIVATE svapi_capi_static)

add_executable(test_capi_c ${CMAKE_CURRENT_LIST_DIR}/CInterfaceRun.c)
set_target_properties(test_capi_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(test_capi_c PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(test_capi_c PRIVATE -Wpedantic -Werror)
target_link_libraries(test_capi_c PRIVATE $<TARGET_FILE:SVApiC>)
target_link_options(test_capi_c PRIVATE
  "-Wl,-rpath,$<TARGET_FILE_DIR:SVApiC>" "-Wl,-rpath-link,$<TARGET_FILE_DIR:SVApi>")
add_dependencies(test_capi_c SVApiC)
add_test(NAME capi_c COMMAND test_capi_c)
set_tests_properties(capi_c PROPERTIES TIMEOUT 60)
# Both make local sessions' names in /dev/shm: they take turns with the other
# suites that do.
set_tests_properties(capi capi_c PROPERTIES RESOURCE_LOCK svapi_local_sessions)

# Loads and unloads libSVApiC.so with a session still in it.
add_executable(test_capi_unload ${CMAKE_CURRENT_LIST_DIR}/CInterfaceUnload.c)
set_target_properties(test_capi_unload PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(test_capi_unload PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(test_capi_unload PRIVATE -Wpedantic -Werror)
target_compile_definitions(test_capi_unload PRIVATE SVAPIC_LIBRARY_PATH="$<TARGET_FILE:SVApiC>")
target_link_libraries(test_capi_unload PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_capi_unload SVApiC)
add_test(NAME capi_unload COMMAND test_capi_unload)
set_tests_properties(capi_unload PROPERTIES TIMEOUT 60)

# The C program needs libSVApiC.so and nothing of libSVApi.so directly.
add_test(NAME capi_c_needed COMMAND readelf -d $<TARGET_FILE:test_capi_c>)
set_tests_properties(capi_c_needed PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "NEEDED[^\n]*libSVApiC[.]so"
  FAIL_REGULAR_EXPRESSION "NEEDED[^\n]*libSVApi[.]so")

# A whole session from C (C11, libSVApiC.so alone) against the simulated server
# as a process of its own, started by a wrapper on a free port: once as a
# local server (shared memory), once as a remote one (UDP).
add_executable(test_capi_session ${CMAKE_CURRENT_LIST_DIR}/CSessionEndToEnd.c)
set_target_properties(test_capi_session PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(test_capi_session PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(test_capi_session PRIVATE -Wpedantic -Werror)
target_link_libraries(test_capi_session PRIVATE $<TARGET_FILE:SVApiC> Threads::Threads m)
target_link_options(test_capi_session PRIVATE
  "-Wl,-rpath,$<TARGET_FILE_DIR:SVApiC>" "-Wl,-rpath-link,$<TARGET_FILE_DIR:SVApi>")
add_dependencies(test_capi_session SVApiC sv-sim-server)
foreach(path IN ITEMS shm udp)
  if(path STREQUAL "shm")
    set(address 127.0.0.1)
  else()
    set(address 127.0.0.2)
  endif()
  add_test(NAME capi_session_${path}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_sim_server.sh $<TARGET_FILE:sv-sim-server> ${address}
            $<TARGET_FILE:test_capi_session>)
  set_tests_properties(capi_session_${path} PROPERTIES TIMEOUT 120)
endforeach()
# The local one makes its session's names in /dev/shm.
set_property(TEST capi_session_shm APPEND PROPERTY RESOURCE_LOCK svapi_local_sessions)
add_test(NAME capi_session_needed COMMAND readelf -d $<TARGET_FILE:test_capi_session>)
set_tests_properties(capi_session_needed PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "NEEDED[^\n]*libSVApiC[.]so"
  FAIL_REGULAR_EXPRESSION "NEEDED[^\n]*libSVApi[.]so")
