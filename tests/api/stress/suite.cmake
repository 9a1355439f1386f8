# Stress: a thousand connect cycles, sixteen threads at once and listeners
# that come and go (SVAPI_STRESS_SECONDS sets how long the timed tests run;
# 3 s when CI is set, else 10 s). Beside it a demo-like run under valgrind
# memcheck, labelled "valgrind"; sanitizer builds leave it out (valgrind and
# the sanitizers' runtimes do not mix).
file(GLOB stress_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME stress SOURCES ${stress_sources} TIMEOUT 300)

add_executable(stress_valgrind_demo ${CMAKE_CURRENT_LIST_DIR}/demo/ValgrindDemo.cpp)
target_link_libraries(stress_valgrind_demo PRIVATE svapi_testsupport svapi_static)
find_program(SVAPI_VALGRIND valgrind)
if(SVAPI_VALGRIND AND NOT SVAPI_SANITIZE)
  add_test(NAME stress_valgrind
    COMMAND ${SVAPI_VALGRIND} --tool=memcheck --fair-sched=yes --error-exitcode=1 --leak-check=full
            --errors-for-leak-kinds=definite,indirect --track-origins=yes
            $<TARGET_FILE:stress_valgrind_demo>)
  # The exit status decides: valgrind's 1 for any error, the demo's 2 when
  # something did not arrive.
  set_tests_properties(stress_valgrind PROPERTIES TIMEOUT 600 LABELS valgrind)
elseif(NOT SVAPI_SANITIZE)
  message(STATUS "stress_valgrind skipped: valgrind not found")
endif()

# Creates and removes session names in /dev/shm throughout, so it runs apart
# from the session suite (see tests/api/session/suite.cmake); its lock is its
# own, so it may run beside misbehaving, hostile and faults.
set_tests_properties(stress PROPERTIES RESOURCE_LOCK svapi_names_stress)
