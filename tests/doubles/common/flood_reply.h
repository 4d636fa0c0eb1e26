#pragma once
// A reply body far larger than any object a storage holds, made piece by piece as the client
// reads it, so that neither side has to hold it: with its length declared up front, or
// chunked without one. `sent` counts the bytes the client took, which shows how soon it
// stopped reading.
#include <atomic>
#include <cstddef>
#include <memory>

namespace httplib {
struct Response;
}

namespace vm::test {

struct Flood {
  std::size_t bytes = 64u << 20;
  bool declared = true;
  std::shared_ptr<std::atomic<std::size_t>> sent = std::make_shared<std::atomic<std::size_t>>(0);
};

// Answers `res` with status 200 and the flood's body.
void serve_flood(httplib::Response& res, const Flood& flood, const char* content_type);

}  // namespace vm::test
