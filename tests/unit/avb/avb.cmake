# The verification tests make their fixtures with our own tool at test time.
if(TARGET unit_avb AND TARGET vbmeta_tool)
  add_dependencies(unit_avb vbmeta_tool)
  target_compile_definitions(unit_avb PRIVATE VBMETA_TOOL_PATH="$<TARGET_FILE:vbmeta_tool>")
  target_include_directories(unit_avb SYSTEM PRIVATE /usr/include/android)
endif()
