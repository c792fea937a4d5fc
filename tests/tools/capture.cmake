# qxcam capture, props and settings: their support pieces on their own, and the commands run
# as a user would (the captures themselves only when the driver library is built).
if(TARGET qxcam)
  find_package(PNG REQUIRED)
  set(support ${PROJECT_SOURCE_DIR}/tools/qxcam/support)
  qxcam_test(capture_support_test
             SOURCES capture_support_test.cpp ${support}/capture_output.cpp
                     ${support}/settings_store.cpp ${support}/camera_props.cpp
                     ${support}/driver_host.cpp ${support}/output_file.cpp
                     ${support}/interrupt.cpp
             DEPS qx_kernel qx_usb qx_stream qx_sim PNG::PNG LABELS tools)
  target_include_directories(capture_support_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/qxcam)

  qxcam_test(driver_host_test
             SOURCES driver_host_test.cpp ${support}/driver_host.cpp ${support}/capture_output.cpp
                     ${support}/output_file.cpp ${support}/interrupt.cpp
                     ${PROJECT_SOURCE_DIR}/tests/stream/toy_driver.cpp
             DEPS qx_kernel qx_usb qx_stream qx_sim PNG::PNG LABELS tools)
  target_include_directories(driver_host_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/qxcam)

  set(capture_with_driver 0)
  if(TARGET qxcam710)
    set(capture_with_driver 1)
  endif()
  add_test(NAME qxcam_capture_cli
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/capture_cli_test.sh $<TARGET_FILE:qxcam>
                   ${capture_with_driver})
  set_tests_properties(qxcam_capture_cli PROPERTIES LABELS tools TIMEOUT 300)
endif()
