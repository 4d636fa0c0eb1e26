#pragma once
// The user interface compiled into the program: every file of the UI build, each stored
// Brotli-compressed, with the policy hashes of the inline scripts of its pages. The table
// is made by `vaultmere_embed_assets` at build time (keys sorted byte-wise, so lookup is a
// binary search); this value only borrows the program's constant data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vm::desktop::config {

// One file: its key ("/" + path inside the UI build, "/" separators), where its stored bytes
// lie in the table's blob, and its size before compression.
struct AssetEntry {
  std::string_view key;
  std::size_t offset = 0;
  std::size_t stored_size = 0;
  std::size_t plain_size = 0;
};

// The script hash sources of one page, "'sha256-<Base64 of the digest>'" (53 characters), in
// the order the inline scripts stand in the page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> script_hashes;
};

struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;
  std::size_t plain_size = 0;
};

class AssetTable {
 public:
  // `entries` and `pages` sorted by key in byte order, as the generator writes them.
  // `common_script_hashes` apply to every page: scripts that the shell itself puts into
  // pages (none: the bridge is a user script, which the page policy does not govern).
  AssetTable(const std::uint8_t* blob, std::span<const AssetEntry> entries,
             std::span<const std::string_view> common_script_hashes, std::span<const PageHashes> pages)
      : blob_(blob), entries_(entries), common_(common_script_hashes), pages_(pages) {}

  // The plain bytes of the file under exactly `key` (case and every byte count). Nothing
  // when absent, and nothing when the stored bytes do not decode to exactly the recorded
  // size: decoding never writes past that size, and a damaged entry reads as absent.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;

  // Every file in table order, bytes as stored (still compressed).
  std::vector<StoredAsset> iter_assets() const;

  // The common hashes, then those of the page `key` (none for a key without inline scripts).
  std::vector<std::string_view> hashes_for_page(std::string_view key) const;

 private:
  const std::uint8_t* blob_;
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> common_;
  std::span<const PageHashes> pages_;
};

// The product's table: the UI build.
AssetTable product_assets();

}  // namespace vm::desktop::config
