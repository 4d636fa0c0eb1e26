# Sources are picked up by folder so that adding a file needs no edit of a CMakeLists.
function(vaultmere_glob_sources out_var)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARGN})
  list(SORT found)
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()
