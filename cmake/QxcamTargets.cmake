# Shared target settings: warnings, include root, test registration.

set(QXCAM_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12 at -O2/-O3 reports std::string concatenation inside libstdc++ as overlapping memcpy
# (a false positive of -Wrestrict in its own headers).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QXCAM_WARNINGS -Wno-restrict)
endif()
if(QXCAM_WERROR)
  list(APPEND QXCAM_WARNINGS -Werror)
endif()

# qxcam_target(<target>): warnings and the project include root (#include "driver/decode/...").
function(qxcam_target target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  else()
    target_compile_options(${target} PRIVATE ${QXCAM_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# qxcam_library(<name> [STATIC|SHARED|INTERFACE] SOURCES ... DEPS ...)
function(qxcam_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    qxcam_target(${name})
    if(ARG_DEPS)
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  qxcam_target(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# qxcam_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary, one CTest entry.
function(qxcam_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qxcam_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# qxcam_add_folders(<folder>... [PLANNED <folder>...]): adds each folder (relative to the current
# source folder) in the order given. A folder without its CMakeLists.txt fails the configure step,
# so that a lost folder cannot silently drop its module or its tests. A PLANNED folder is one still
# being written on its own branch: it joins in its place in the order once it is there, and is
# skipped with a note until then.
function(qxcam_add_folders)
  cmake_parse_arguments(ARG "" "" "PLANNED" ${ARGN})
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/.)
  foreach(folder IN LISTS ARG_UNPARSED_ARGUMENTS)
    cmake_path(APPEND here ${folder} OUTPUT_VARIABLE shown)
    cmake_path(NORMAL_PATH shown)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    elseif(folder IN_LIST ARG_PLANNED)
      message(STATUS "qxcam: ${shown} is planned and not here yet; skipped")
    else()
      message(FATAL_ERROR "qxcam: ${shown}/CMakeLists.txt is missing "
                          "(the folder is expected here; a folder still being written is listed "
                          "as planned)")
    endif()
  endforeach()
  foreach(folder IN LISTS ARG_PLANNED)
    if(NOT folder IN_LIST ARG_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "qxcam: planned folder ${folder} has no place in the folder list")
    endif()
  endforeach()
endfunction()

find_package(Threads REQUIRED)

# qxcam_test_per_tier(<test>): the test again at each lower tier of vector kernels (QXCAM_CPU),
# so that every kernel set runs end to end on one processor; the test itself runs at the
# processor's best. A plain build has one tier only.
function(qxcam_test_per_tier name)
  if(NOT QXCAM_VECTOR)
    return()
  endif()
  get_test_property(${name} LABELS labels)
  foreach(tier plain sse2 ssse3)
    add_test(NAME ${name}.${tier} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.${tier} PROPERTIES ENVIRONMENT QXCAM_CPU=${tier})
    if(labels)
      set_tests_properties(${name}.${tier} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

# qxcam_test_against_image(<test> [MEASURE_STACK]): a whole-driver test that can also run the
# driver's kernel image (tests/pe/driver_under_test.h). Where the loader is built (32-bit x86
# Linux) and the image QXCAM_DRIVER_IMAGE exists, the test is registered a second time as
# <test>.image against it; MEASURE_STACK has it print the deepest stack the image reached (its
# probes slow the image down).
set(QXCAM_DRIVER_IMAGE "${PROJECT_SOURCE_DIR}/build/windows-driver/bin/qxcam710.sys"
    CACHE FILEPATH "The driver's kernel image that the 32-bit x86 build's .image tests load")
function(qxcam_test_against_image test)
  cmake_parse_arguments(ARG "MEASURE_STACK" "" "" ${ARGN})
  if(NOT TARGET qx_pe)
    return()
  endif()
  target_link_libraries(${test} PRIVATE qx_pe)
  target_compile_definitions(${test} PRIVATE QXCAM_TEST_DRIVER_IMAGE=1)
  if(NOT EXISTS ${QXCAM_DRIVER_IMAGE})
    message(STATUS "qxcam: no driver image at ${QXCAM_DRIVER_IMAGE}: ${test}.image is not run")
    return()
  endif()
  add_test(NAME ${test}.image COMMAND ${test} --gtest_brief=1)
  get_test_property(${test} LABELS labels)
  if(NOT labels)
    set(labels "")
  endif()
  set(environment "QXCAM_DRIVER_IMAGE=${QXCAM_DRIVER_IMAGE}")
  if(ARG_MEASURE_STACK)
    list(APPEND environment "QXCAM_IMAGE_STACK=1")
  endif()
  set_tests_properties(${test}.image PROPERTIES ENVIRONMENT "${environment}"
    LABELS "${labels};image")
endfunction()
