/*
 * Finds files and script hashes in the compiled-in table by binary search and unpacks a file when
 * it is asked for. Nothing is cached, so each lookup decodes again into a buffer that the caller
 * owns. The listing and the hashes, by contrast, hand out views into the table's own data.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vm::desktop::config {
namespace {

// Needs `sorted` in byte order of the same member that is searched. The search stops at the first
// entry not below the key, so equality is tested as well: with "/a" and "/c", looking for "/b"
// lands on "/c" and gives null.
template <class T>
const T* find_by_key(std::span<const T> sorted, std::string_view key, std::string_view T::*member) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                             [member](const T& e, std::string_view k) { return e.*member < k; });
  return it != sorted.end() && (*it).*member == key ? &*it : nullptr;
}

// The decoder may not write a byte beyond `plain_size` and must end exactly there with all
// of the stored bytes read; anything else is a damaged entry.
std::optional<std::vector<std::uint8_t>> decode_exactly(std::span<const std::uint8_t> stored, std::size_t plain_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out(plain_size);
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // A stream longer than plain_size does not report success, a shorter one leaves available_out
  // above 0, and extra stored bytes leave available_in above 0.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view key) const {
  const AssetEntry* entry = find_by_key(entries_, key, &AssetEntry::key);
  if (entry == nullptr) return std::nullopt;
  // The blob is a bare pointer without a length, so the entry's offset and size must lie inside
  // it.
  return decode_exactly({blob_ + entry->offset, entry->stored_size}, entry->plain_size);
}

std::vector<StoredAsset> AssetTable::iter_assets() const {
  std::vector<StoredAsset> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.key, {blob_ + e.offset, e.stored_size}, e.plain_size});
  return out;
}

std::vector<std::string_view> AssetTable::hashes_for_page(std::string_view key) const {
  std::vector<std::string_view> out(common_.begin(), common_.end());
  // A page without an entry is no error: it gets the common hashes alone.
  if (const PageHashes* page = find_by_key(pages_, key, &PageHashes::page))
    out.insert(out.end(), page->script_hashes.begin(), page->script_hashes.end());
  return out;
}

}  // namespace vm::desktop::config
