# Tracking, eye images and screens against the simulated server. The screen
# tests enumerate the outputs of their own X server (Xvfb, one 1920 x 1080
# output at 96 dpi) and change its monitors through xrandr.
if(NOT X11_FOUND OR NOT X11_Xrandr_FOUND)
  message(STATUS "tracking suite skipped: X11 with XRandR not found")
  return()
endif()
file(GLOB tracking_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME tracking SOURCES ${tracking_sources} TIMEOUT 120
  WRAPPER xvfb-run -n 151 -a -s "-screen 0 1920x1080x24 -dpi 96 -noreset")
# Not beside the session suite (see tests/api/session/suite.cmake).
set_tests_properties(tracking PROPERTIES RESOURCE_LOCK "svapi_xvfb_151;svapi_local_shm_names")
if(SVAPI_SANITIZE STREQUAL "thread")
  set_property(TEST tracking APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/display/tsan.supp")
endif()
