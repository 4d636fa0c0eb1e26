# A test run (VAULTMERE_QUICK_BUILD) compiles the test code in batches of a few files each,
# one translation unit per batch: the files share most of their headers, and parsing those
# took most of their compile time. A name a test file keeps to itself must therefore differ
# from the names of the files beside it.
function(vaultmere_test_batches target)
  if(VAULTMERE_QUICK_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes its files, and GCC takes a type of a file's own (anonymous namespace)
    # used in that file's class for one a header shares.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
