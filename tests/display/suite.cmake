# The display suite runs under its own X server (Xvfb): screen enumeration
# through XRandR, the calibration window's pixels, keys sent with XTest. The
# tests of the wide screen (two XRandR monitors side by side) need a second
# server of another size, so they run as a second test of the same program.
if(NOT X11_FOUND OR NOT X11_Xtst_FOUND OR NOT X11_Xrandr_FOUND OR NOT X11_Xfixes_FOUND)
  message(STATUS "display suite skipped: X11 with XTest, XRandR and XFixes not found")
  return()
endif()
file(GLOB display_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME display SOURCES ${display_sources} TIMEOUT 180
  WRAPPER xvfb-run -n 91 -a -s "-screen 0 1920x1080x24 -dpi 96 -noreset")
target_link_libraries(test_display PRIVATE X11::X11 X11::Xtst X11::Xrandr X11::Xfixes)
set_tests_properties(display PROPERTIES ENVIRONMENT "GTEST_FILTER=-WideScreen*:TcpOnly*" RESOURCE_LOCK svapi_xvfb)
add_test(NAME display_wide
  COMMAND xvfb-run -n 131 -a -s "-screen 0 3840x1080x24 -dpi 96 -noreset"
          $<TARGET_FILE:test_display> --gtest_filter=WideScreen*)
set_tests_properties(display_wide PROPERTIES TIMEOUT 120 RESOURCE_LOCK svapi_xvfb)
# An X server reached over TCP only, started by the test itself inside a
# private network namespace, so that its TCP port is seen by nothing else
# (the tests skip where no namespace can be made).
add_test(NAME display_tcp
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/run_in_netns.sh $<TARGET_FILE:test_display> --gtest_filter=TcpOnly*)
set_tests_properties(display_tcp PROPERTIES TIMEOUT 120)
if(SVAPI_SANITIZE STREQUAL "thread")
  set_property(TEST display display_wide display_tcp APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
