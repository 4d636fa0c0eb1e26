#include "adapters/http/wiping_allocator.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "domain/secret.h"

namespace vm::http {
namespace {

// Each block carries its size in front of it; the header keeps malloc's alignment.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* wiping_malloc(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + n));
  if (!block) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kBlockHeader;
}

std::size_t block_size(void* p) {
  std::size_t n = 0;
  std::memcpy(&n, static_cast<unsigned char*>(p) - kBlockHeader, sizeof n);
  return n;
}

void wiping_free(void* p) {
  if (!p) return;
  secure_wipe(p, block_size(p));
  std::free(static_cast<unsigned char*>(p) - kBlockHeader);
}

// Always a new block: growing in place would leave nothing to wipe, but moving would leave
// the old one unwiped.
void* wiping_realloc(void* p, std::size_t n) {
  if (!p) return wiping_malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  void* moved = wiping_malloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, block_size(p)));
  wiping_free(p);
  return moved;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = wiping_malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

char* wiping_strdup(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(wiping_malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup, wiping_calloc);
  });
}

}  // namespace vm::http
