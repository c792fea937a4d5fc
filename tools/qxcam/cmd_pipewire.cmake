# pipewire: the PipeWire camera node (media/pipewire), when it is built.
if(TARGET qx_pipewire_node)
  target_link_libraries(qxcam PRIVATE qx_pipewire_node)
  target_compile_definitions(qxcam PRIVATE QXCAM_HAVE_PIPEWIRE=1)
endif()
