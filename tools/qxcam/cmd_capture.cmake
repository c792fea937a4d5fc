# capture, props: the driver (qxcam710) hosted in the tool on the simulated camera; without the
# driver library the commands build and say so when run. PNG output goes through libpng.
find_package(PNG REQUIRED)
target_link_libraries(qxcam PRIVATE PNG::PNG)
