# Every target compiles its sources in batches of sixteen, one translation unit per batch
# (CMake's unity build): the files of a library or a test program share most of their
# headers, and parsing those took most of the compile. Every build batches alike, so a test
# run, CI's run check and a user's scripts/run compile the same units. A name a source file
# keeps to itself (an anonymous namespace, a static function) must therefore differ from the
# names of the files beside it.
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
