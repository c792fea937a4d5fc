# play, record and codec: AVI through libavformat, PNG through libpng, the codec libraries through
# dlopen (support/media_io.cpp and support/vfw_codec.cpp, in the qxcam_support library).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QXCAM_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
find_package(PNG REQUIRED)
target_link_libraries(qxcam PRIVATE PkgConfig::QXCAM_AV PNG::PNG ${CMAKE_DL_LIBS})
foreach(codec IN ITEMS qxvx_32 qxv0_32)
  if(TARGET ${codec})
    add_dependencies(qxcam ${codec})
  endif()
endforeach()
