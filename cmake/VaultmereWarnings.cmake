# Warnings for the project's own targets; third-party headers are included as system headers.
add_library(vaultmere_warnings INTERFACE)
target_compile_options(vaultmere_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  # A batch includes its files, and GCC takes a type of a file's own (anonymous namespace)
  # used in that file's class for one a header shares.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  -Wno-missing-field-initializers)
if(VAULTMERE_WERROR)
  target_compile_options(vaultmere_warnings INTERFACE -Werror)
endif()
