# capture, props: the driver (qxcam710) hosted in the tool on the simulated camera; without the
# driver library the commands build and say so when run. PNG output goes through libpng.
find_package(PNG REQUIRED)
target_link_libraries(qxcam PRIVATE PNG::PNG)
if(TARGET qxcam710)
  target_compile_definitions(qxcam PRIVATE QXCAM_HAVE_DRIVER=1)
endif()
