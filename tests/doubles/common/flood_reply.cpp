/*
 * Serves a body of Flood::bytes bytes, all 'f', from one static 64 KiB block, whichever way its
 * length is announced.
 */
#include "doubles/common/flood_reply.h"

#include <httplib.h>

#include <algorithm>
#include <string>

namespace vm::test {

void serve_flood(httplib::Response& res, const Flood& flood, const char* content_type) {
  res.status = 200;
  auto write = [total = flood.bytes, sent = flood.sent, chunked = !flood.declared](std::size_t offset,
                                                                                   httplib::DataSink& sink) {
    static const std::string piece(64u << 10, 'f');
    // The last piece is cut to what remains: 100 KiB goes out as 64 KiB, then 36 KiB.
    std::size_t n = std::min(piece.size(), total - offset);
    if (!sink.write(piece.data(), n)) return false;
    *sent += n;
    // With no declared length, done() is what ends the body.
    if (chunked && offset + n == total) sink.done();
    return true;
  };
  if (flood.declared)
    res.set_content_provider(
        flood.bytes, content_type,
        [write](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write(offset, sink); });
  else
    res.set_chunked_content_provider(content_type, write);
}

}  // namespace vm::test
