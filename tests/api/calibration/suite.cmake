# Calibration, validation and the notification loop against the simulated
# server, on an X server of the suite's own (Xvfb, one 1920 x 1080 output at
# 96 dpi): the target's pixels are read back and Escape is sent with XTest.
if(NOT X11_FOUND OR NOT X11_Xtst_FOUND OR NOT X11_Xrandr_FOUND)
  message(STATUS "calibration suite skipped: X11 with XTest and XRandR not found")
  return()
endif()
file(GLOB calibration_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME calibration SOURCES ${calibration_sources} TIMEOUT 120
  WRAPPER xvfb-run -n 171 -a -s "-screen 0 1920x1080x24 -dpi 96 -noreset")
target_link_libraries(test_calibration PRIVATE X11::X11 X11::Xtst)
# Not beside the session suite (see tests/api/session/suite.cmake).
set_tests_properties(calibration PROPERTIES RESOURCE_LOCK "svapi_xvfb_171;svapi_local_shm_names")
if(SVAPI_SANITIZE STREQUAL "thread")
  set_property(TEST calibration APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/display/tsan.supp")
endif()
