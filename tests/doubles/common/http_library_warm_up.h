#pragma once
// cpp-httplib builds the regular expressions its servers parse requests with on first use,
// in function-local statics. The library is built without the thread sanitizer, so it
// checks their guard where the sanitizer cannot see: when two worker threads parse their
// first requests at once, the second reads what the first built as if nothing ordered them.
// One request served and answered before any test runs builds them all, and its reply
// (the sanitizer orders a socket's read after the writes before it) comes before every
// later request. The test programs' main calls it under the thread sanitizer.
namespace vm::test {

void warm_up_http_library();

}  // namespace vm::test
