# Each executable's Win32 resources, compiled by the resource compiler
# (MinGW's windres): the application manifest (long paths, the Windows
# versions they are made for, no elevation) and a version resource.
enable_language(RC)
set(HEATSPINDLE_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/heatspindle.manifest)
function(heatspindle_resources target name description)
  set(HEATSPINDLE_RC_NAME ${name})
  set(HEATSPINDLE_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_BINARY_DIR}/resources/${name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/resources.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The manifest is read at compile time: a change to it rebuilds the resources.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${HEATSPINDLE_RC_MANIFEST})
endfunction()
heatspindle_resources(Heatspindle Heatspindle "Keeps chosen logical processors busy")
heatspindle_resources(heatspindle_soak heatspindle-soak "Runs Heatspindle for a set time and judges every processor")
