# The built libraries themselves: exported symbols, texts in clear, and an
# install that small applications build against; beside them how the project
# is configured, how its packages are installed, and the log calls' checks.
file(GLOB frame_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME frame SOURCES ${frame_sources})

# The folders of src/ include one another in one direction only.
add_test(NAME layers
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/layers)
set_tests_properties(layers PROPERTIES TIMEOUT 60)

# The README's install steps as written, in a build of their own (the
# libraries, the examples and sv-sim-server), and applications built against
# the install. The consumers are plain builds: only with a build without
# sanitizers.
if(SVAPI_SANITIZE STREQUAL "")
add_test(NAME install_consume
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/install_consume.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/install_consume)
set_tests_properties(install_consume PROPERTIES TIMEOUT 900)

# Every example program in the public headers builds as it is written: those
# of SVApi.h as C++17, those of SVApiC.h as C11 and as C++17.
add_test(NAME header_examples
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_header_examples.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/header_examples ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
          $<TARGET_FILE:SVApi> $<TARGET_FILE:SVApiC>)
set_tests_properties(header_examples PROPERTIES TIMEOUT 120)

# The compiler checks the arguments of log and trace calls against their
# scrambled formats: with this build's compiler and the other of gcc and clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(svapi_other_compiler clang++)
else()
  set(svapi_other_compiler g++)
endif()
add_test(NAME log_calls
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_log_calls.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/log_calls ${CMAKE_CXX_COMPILER} ${svapi_other_compiler})
set_tests_properties(log_calls PROPERTIES TIMEOUT 120)

# Configure on a machine without the X11 development files, or without
# GoogleTest: what it says and what still builds.
add_test(NAME configure_checks
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_configure.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/configure_checks)
set_tests_properties(configure_checks PROPERTIES TIMEOUT 120)

# The one install step of the demo and the tests, against stand-ins for apt.
add_test(NAME install_deps
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_install_deps.sh
          ${CMAKE_CURRENT_BINARY_DIR}/install_deps)
set_tests_properties(install_deps PROPERTIES TIMEOUT 60)
endif()
