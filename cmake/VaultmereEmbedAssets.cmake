# Build-time embedding with the generator vaultmere_embed_assets (desktop/tools/): a source
# file and the blob it includes, both in the build folder, added to a target.

function(_vaultmere_embed mode target name input)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp)
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.bin)
  add_custom_command(
    OUTPUT ${out}
    BYPRODUCTS ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND vaultmere_embed_assets ${mode} ${name} ${input} ${out}
    DEPENDS vaultmere_embed_assets ${ARGN}
    COMMENT "Embedding ${input} as ${name}()"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${blob})
endfunction()

# vaultmere_embed_assets(TARGET <target> NAME <function> DIR <folder> [DEPENDS <files>...])
# Every file below <folder> as an asset table, `vm::desktop::config::AssetTable <function>()`
# (desktop/src/config/asset_table.h). The folder's files are found when configuring; a folder
# that a build step fills is given with DEPENDS on that step's stamp instead.
function(vaultmere_embed_assets)
  cmake_parse_arguments(arg "" "TARGET;NAME;DIR" "DEPENDS" ${ARGN})
  set(inputs ${arg_DEPENDS})
  if(NOT arg_DEPENDS)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${arg_DIR}/*)
  endif()
  _vaultmere_embed(assets ${arg_TARGET} ${arg_NAME} ${arg_DIR} ${inputs})
endfunction()

# vaultmere_embed_icon(TARGET <target> NAME <function> PNG <file>): the PNG's pixels as RGBA,
# `vm::desktop::config::WindowIcon <function>()` (desktop/src/config/window_icon.h).
function(vaultmere_embed_icon)
  cmake_parse_arguments(arg "" "TARGET;NAME;PNG" "" ${ARGN})
  _vaultmere_embed(icon ${arg_TARGET} ${arg_NAME} ${arg_PNG} ${arg_PNG})
endfunction()
