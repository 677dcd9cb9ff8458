# pellora_add_asset_table(<target> DIR <folder> FUNCTION <qualified name> [DEPENDS <files...>])
# A static library holding every file under <folder>, each Brotli-compressed and keyed by its URL
# path, behind `const pellora::manifest::AssetTable& <FUNCTION>()`. The folder is read at build
# time, so hashed file names of a fresh web build are picked up; DEPENDS names what rebuilds it.
function(pellora_add_asset_table target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  # A folder made by another build step is known only by that step's output; a fixed folder is
  # globbed so that editing one of its files repacks it.
  set(_present)
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE _present CONFIGURE_DEPENDS ${ARG_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND pellora_asset_pack ${ARG_DIR} ${out} ${ARG_FUNCTION}
    DEPENDS pellora_asset_pack ${ARG_DEPENDS} ${_present}
    COMMENT "Packing assets of ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC pellora::manifest)
endfunction()
