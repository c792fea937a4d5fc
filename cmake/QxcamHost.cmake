# qxcam_host_program(<name> <source>): a program for the build machine, made with its own
# compiler inside a cross build (the kernel image's finishing step and checks).
# Sets QXCAM_HOST_<name> to the program's path; target qx_host_<name> builds it.
find_program(QXCAM_HOST_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
function(qxcam_host_program name source)
  set(program ${CMAKE_BINARY_DIR}/host/${name})
  add_custom_command(
    OUTPUT ${program}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${QXCAM_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR} -o
            ${program} ${source}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/driver/image/pe_file.h
    COMMENT "Host program ${name}")
  add_custom_target(qx_host_${name} ALL DEPENDS ${program})
  set(QXCAM_HOST_${name} ${program} PARENT_SCOPE)
endfunction()
