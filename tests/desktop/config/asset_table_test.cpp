/*
 * Checks the embedded asset tables and the tool that generates them. The fixture and product
 * tables are compared with the folders they were made from, using files_below as the independent
 * listing, and the stored bytes are decoded once more by the brotli command. Further tests cover
 * exact key matching, script hashes and entries that don't decode. The generator tests run the
 * tool through embed on temporary folders, to see that its output is repeatable and that it
 * refuses unsuitable input.
 */
#include "config/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/files/temp_dir.h"
#include "support/processes/run_command.h"

namespace vm::desktop::config {

// Embedded from tests/desktop/config/ui_fixture by tests/CMakeLists.txt.
AssetTable fixture_assets();

namespace {

namespace fs = std::filesystem;

const fs::path kFixture = VAULTMERE_SOURCE_DIR "/tests/desktop/config/ui_fixture";

// Two overloads because lookup_asset gives decoded bytes it owns in a vector, while a table
// entry's stored bytes are a span.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Key ("/" + path) -> content of every file below `root`, in byte order of the keys.
std::map<std::string, std::string> files_below(const fs::path& root) {
  // std::string compares its characters as unsigned bytes, so the map's order is the byte order
  // the table's keys must have, also for names outside ASCII.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out["/" + e.path().lexically_relative(root).generic_string()] = test::read_file(e.path());
  return out;
}

// Compares the full key lists first, which catches missing, extra, repeated and misplaced entries,
// then each file's content. A failed assertion ends only this helper; the calling test goes on.
void expect_table_equals_folder(const AssetTable& table, const fs::path& root) {
  auto files = files_below(root);
  // An empty folder would equal an empty table and prove nothing.
  ASSERT_FALSE(files.empty()) << root;
  std::vector<std::string> keys;
  for (const auto& a : table.iter_assets()) keys.emplace_back(a.key);
  std::vector<std::string> expected;
  for (const auto& [key, content] : files) expected.push_back(key);
  EXPECT_EQ(keys, expected) << "every file, in byte order of the keys";
  for (const auto& [key, content] : files) {
    auto plain = table.lookup_asset(key);
    ASSERT_TRUE(plain) << key;
    EXPECT_TRUE(text_of(*plain) == content) << key << " differs from the file";
  }
}

TEST(AssetTable, FixtureTableHoldsEveryFileByteExact) { expect_table_equals_folder(fixture_assets(), kFixture); }

TEST(AssetTable, StoredEntriesDecodeWithTheBrotliTool) {
  test::TempDir dir;
  auto files = files_below(kFixture);
  for (const auto& asset : fixture_assets().iter_assets()) {
    auto stored = dir / "stored.br";
    auto plain = dir / "plain";
    test::write_file(stored, text_of(asset.stored));
    // The brotli command doesn't overwrite an existing output file unless forced, so the previous
    // asset's result has to go first.
    fs::remove(plain);
    auto run = test::run_command({"/usr/bin/brotli", "-d", "-o", plain.string(), stored.string()});
    ASSERT_EQ(run.status, 0) << asset.key << ": " << run.output;
    // The recorded size is checked separately from the content because decoding relies on it: the
    // damaged-entry test shows that a size off by one makes an asset unreadable.
    EXPECT_EQ(asset.plain_size, files.at(std::string(asset.key)).size()) << asset.key;
    EXPECT_TRUE(test::read_file(plain) == files.at(std::string(asset.key))) << asset.key;
  }
}

TEST(AssetTable, InlineScriptHashesAreThoseOfTheReferenceTool) {
  // Each: `openssl dgst -sha256 -binary | base64` over the exact text between the tags. The
  // module script (src), the commented-out script and the event handler have none.
  struct Case {
    std::string page;
    std::vector<std::string_view> hashes;
  };
  const std::vector<Case> cases = {
      {"/index.html",
       {"'sha256-aTA0TMCQz3hK2KKfFyxjmj007iwavixZb74AZu7ZiqU='",
        "'sha256-emexUGFhMXST2xnKy3yledxIC5xAg9eePVPC8j/NXdM='"}},
      {"/nested/index.html", {"'sha256-+8dW7ywmYfE1gDFqsSuEI86OkMxwRKH/qk3uVaTa+jc='"}},
      {"/assets/app.js", {}},
      {"/no/such/page.html", {}},
  };
  auto table = fixture_assets();
  for (const auto& c : cases) {
    EXPECT_EQ(table.hashes_for_page(c.page), c.hashes) << c.page;
    // Two quotes, the seven characters of "sha256-" and 44 of Base64 for 32 bytes make 53.
    for (auto h : c.hashes) EXPECT_EQ(h.size(), 53u) << h;
  }
}

TEST(AssetTable, KeysMatchExactly) {
  struct Case {
    std::string key;
    bool present;
  };
  // The table neither folds case, decodes escapes nor repairs slashes. That is left to the serving
  // code, which must hand over a finished key.
  const std::vector<Case> cases = {
      {"/index.html", true},          {"/docs/read me.txt", true}, {"/empty.txt", true},
      {"/INDEX.HTML", false},         {"index.html", false},       {"/index.html/", false},
      {"/docs/read%20me.txt", false}, {"//index.html", false},     {"", false},
  };
  auto table = fixture_assets();
  for (const auto& c : cases) EXPECT_EQ(table.lookup_asset(c.key).has_value(), c.present) << c.key;
  // An empty file is present with no bytes, which must not be confused with an absent key.
  auto empty = table.lookup_asset("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AssetTable, DamagedEntriesReadAsAbsent) {
  // The stored bytes of the page, then its copy with faults, each behind a key of its own.
  auto fixture = fixture_assets();
  StoredAsset page{};
  for (const auto& a : fixture.iter_assets())
    if (a.key == "/index.html") page = a;
  ASSERT_FALSE(page.stored.empty());
  std::vector<std::uint8_t> blob(page.stored.begin(), page.stored.end());
  blob.push_back(0x00);  // one byte after the stream
  // The blob now holds n good bytes, then one zero byte, so this offset is n + 1, where n bytes of
  // 0xff follow.
  std::size_t garbage = blob.size();
  blob.insert(blob.end(), page.stored.size(), 0xff);
  std::size_t n = page.stored.size(), plain = page.plain_size;
  // All but the first entry start at offset 0 and read the same good stream, differing only in a
  // length. "/trailing-byte" takes in the zero byte, "/truncated" stops one byte early, and the
  // two size entries record one byte too few or too many. Keys are in byte order, as in the
  // generated tables.
  const AssetEntry entries[] = {
      {"/garbage", garbage, n, plain},             // not a Brotli stream
      {"/intact", 0, n, plain},                    // the control
      {"/longer-than-recorded", 0, n, plain - 1},  // would write past the recorded size
      {"/shorter-than-recorded", 0, n, plain + 1},
      {"/trailing-byte", 0, n + 1, plain},
      {"/truncated", 0, n - 1, plain},
  };
  AssetTable table(blob.data(), entries, {}, {});
  for (const auto& e : entries) EXPECT_EQ(table.lookup_asset(e.key).has_value(), e.key == "/intact") << e.key;
}

// Every `src` and `href` of a page that names a file of the application itself.
std::vector<std::string> local_references(const std::string& html) {
  std::vector<std::string> out;
  // The white space in front keeps names such as "data-src" from matching. The first group is the
  // value between the quotes.
  static const std::regex attribute(R"re(\s(?:src|href)\s*=\s*["']([^"']*)["'])re", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute); it != std::sregex_iterator(); ++it) {
    std::string ref = (*it)[1];
    // A colon marks an address with a scheme, including data:, and "//" starts another host.
    // Fragments and empty values name no file.
    if (ref.find(':') != std::string::npos || ref.starts_with("//") || ref.starts_with('#') || ref.empty()) continue;
    // The page lies at the root, so a relative "assets/app.js" becomes the key "/assets/app.js".
    out.push_back(ref.starts_with('/') ? ref : "/" + ref);
  }
  return out;
}

TEST(AssetTable, ProductTableHoldsTheUiBuildAndEveryFileItsPageNames) {
  auto table = product_assets();
  expect_table_equals_folder(table, VAULTMERE_UI_DIR);
  auto page = table.lookup_asset("/index.html");
  ASSERT_TRUE(page);
  auto refs = local_references(text_of(*page));
  // Without this, a page from which no reference was extracted would pass the loop below
  // unchecked.
  EXPECT_FALSE(refs.empty()) << "the page names no file of its own";
  for (const auto& ref : refs) {
    // Cuts the query or fragment, so "/app.js?v=2" is looked up as "/app.js". When there is
    // neither, the whole reference is kept.
    std::string key = ref.substr(0, ref.find_first_of("?#"));
    EXPECT_TRUE(table.lookup_asset(key)) << "index.html names " << ref << ", which is not in the table";
  }
}

// ---- the generator ----

test::CommandResult embed(const fs::path& root, const fs::path& out_cpp) {
  // The tool writes the named source file and a .bin of the same base name beside it. Callers
  // judge it by exit status and output text.
  return test::run_command({VAULTMERE_EMBED_TOOL, "assets", "sample", root.string(), out_cpp.string()});
}

TEST(AssetGenerator, SameFilesGiveTheSameBytesWhateverTheFolderOrder) {
  test::TempDir dir;
  auto out = dir / "out" / "sample.cpp";
  fs::create_directories(out.parent_path());
  ASSERT_EQ(embed(kFixture, out).status, 0);
  // Both results are kept in memory because the second run writes to the same paths. Reusing those
  // paths also means that only the input folder differs between the runs.
  std::string first_cpp = test::read_file(out), first_bin = test::read_file(dir / "out" / "sample.bin");

  // The same files created in the opposite order, so that the folder lists them otherwise.
  auto files = files_below(kFixture);
  // The map is sorted, so walking it backwards creates the last key first.
  for (auto it = files.rbegin(); it != files.rend(); ++it) dir.write("copy" + it->first, it->second);
  ASSERT_EQ(embed(dir / "copy", out).status, 0);
  EXPECT_TRUE(test::read_file(out) == first_cpp);
  EXPECT_TRUE(test::read_file(dir / "out" / "sample.bin") == first_bin);
  EXPECT_EQ(first_cpp.find(dir.path().string() + "/copy"), std::string::npos)
      << "the input folder leaks into the output";
}

TEST(AssetGenerator, RefusesFoldersItCannotServe) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a name that is not UTF-8", {{"ok.html", "<p>"}, {"bad\xff.js", ""}}, "file name is not UTF-8"},
      {"a script without its end tag", {{"index.html", "<script>let a = 1;"}}, "<script> without its end tag"},
      {"nothing to embed", {}, "no files in"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Made explicitly, since the case without files writes nothing and would otherwise test a
    // missing folder instead of an empty one.
    fs::create_directories(dir / "ui");
    for (const auto& [name, content] : c.files) dir.write("ui/" + name, content);
    auto run = embed(dir / "ui", dir / "sample.cpp");
    // The message is checked along with the status, so that a failure for some unrelated reason
    // doesn't count as the refusal.
    EXPECT_NE(run.status, 0) << c.name;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
  }
}

}  // namespace
}  // namespace vm::desktop::config
