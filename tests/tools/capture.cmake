# qxcam capture, props and settings: their support pieces on their own, and the commands run
# as a user would (the captures themselves only when the driver library is built).
if(TARGET qxcam)
  qxcam_test(capture_support_test SOURCES capture_support_test.cpp DEPS qxcam_support
             LABELS tools)

  set(capture_with_driver 0)
  if(TARGET qxcam710)
    set(capture_with_driver 1)
  endif()
  add_test(NAME qxcam_capture_cli
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/capture_cli_test.sh $<TARGET_FILE:qxcam>
                   ${capture_with_driver})
  set_tests_properties(qxcam_capture_cli PROPERTIES LABELS tools TIMEOUT 300)
endif()
