# A library whose headers are reached as "<name>/...": its include folder in the build tree
# holds one link, <name> -> the source folder, and nothing else. A target sees exactly the
# folders of the libraries it links, so an include of a library it does not link (a layer
# above it, the repository root) does not resolve and the build fails.
function(vaultmere_include_folder target scope name source_dir)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${source_dir} ${folder}/${name} SYMBOLIC)
  target_include_directories(${target} ${scope} ${folder})
endfunction()

# One layer of the core: core/src/<name>/ as the library vaultmere_<name>, linked PUBLIC to
# the layer below it (and, through it, to everything further down).
function(vaultmere_core_layer name)
  cmake_parse_arguments(LAYER "" "" "BELOW;PUBLIC;PRIVATE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/${name})
  vaultmere_glob_sources(sources ${dir}/*.cpp)
  if(sources)
    add_library(vaultmere_${name} STATIC ${sources})
    vaultmere_include_folder(vaultmere_${name} PUBLIC ${name} ${dir})
    target_link_libraries(vaultmere_${name} PUBLIC ${LAYER_BELOW} ${LAYER_PUBLIC} PRIVATE vaultmere_warnings ${LAYER_PRIVATE})
  else()
    add_library(vaultmere_${name} INTERFACE)
    vaultmere_include_folder(vaultmere_${name} INTERFACE ${name} ${dir})
    target_link_libraries(vaultmere_${name} INTERFACE ${LAYER_BELOW} ${LAYER_PUBLIC})
  endif()
endfunction()
