if(WIN32)
  enable_language(RC)
endif()

# Gives `target` the version resource of a Windows program: file and product
# version `version` (four numbers), internal and product name `name`, file name
# "<name>.exe". Windows builds compile a real .rc resource; other builds embed
# the same VS_FIXEDFILEINFO in the ELF section ".zepra_version".
function(zepra_add_version_resource target name version)
  string(REPLACE "." ";" _parts "${version}")
  list(LENGTH _parts _count)
  if(NOT _count EQUAL 4)
    message(FATAL_ERROR "zepra_add_version_resource: '${version}' is not four numbers")
  endif()
  list(GET _parts 0 V1)
  list(GET _parts 1 V2)
  list(GET _parts 2 V3)
  list(GET _parts 3 V4)
  set(ZEPRA_VERSION_NAME "${name}")
  set(ZEPRA_VERSION_DOTS "${version}")
  string(REPLACE "." "," ZEPRA_VERSION_COMMAS "${version}")
  set(_dir "${PROJECT_SOURCE_DIR}/src/apps/version")
  if(WIN32)
    set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${_dir}/version_resource.rc.in" "${_out}" @ONLY)
  else()
    set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp")
    configure_file("${_dir}/version_section.cpp.in" "${_out}" @ONLY)
  endif()
  target_sources(${target} PRIVATE "${_out}")
endfunction()

