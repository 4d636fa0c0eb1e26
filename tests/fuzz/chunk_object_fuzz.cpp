// Random bytes as a fetched chunk object under the fixtures' key (00 01 .. 1f): the first byte
// says whether the chunk's record names a nonce (odd: the next 12 bytes), the rest is the
// object. Reading it fails with a message, or gives at most the chunk limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "adapters/chunk_object.h"

namespace {

// One object, whatever the key.
class OneObject final : public vm::StoragePort {
 public:
  explicit OneObject(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  vm::StorageResult<void> put(std::string_view, vm::Bytes) const override { return {}; }
  vm::StorageResult<vm::Bytes> get(std::string_view) const override { return bytes_; }
  vm::StorageResult<void> remove(std::string_view) const override { return {}; }
  vm::StorageResult<std::vector<std::string>> list(std::string_view) const override {
    return std::vector<std::string>{};
  }
  vm::StorageResult<bool> exists(std::string_view) const override { return true; }

 private:
  vm::Bytes bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::optional<std::span<const std::uint8_t>> nonce;
  if ((data[0] & 1) != 0) {
    if (input.size() < vm::kNonceSize) return 0;
    nonce = input.first(vm::kNonceSize);
    input = input.subspan(vm::kNonceSize);
  }
  static const vm::Encryptor encryptor = [] {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    return vm::Encryptor::create(key).value();
  }();
  OneObject storage(input);
  vm::Bytes fetched, plain;
  auto read = vm::read_chunk_object_into(storage, "u/chunk", nonce, 0, encryptor, fetched, plain);
  if (!read) {
    if (read.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (*read > vm::kMaxDecompressedChunkSize || *read > plain.size()) __builtin_trap();
  return 0;
}
