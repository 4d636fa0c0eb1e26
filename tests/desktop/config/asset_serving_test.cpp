/*
 * Checks how serve_asset turns a request path into a response: which asset is sent, with what type
 * and status, what is logged on the way, and which policy goes with a page. Requests run against
 * the fixture table, and expected bodies come from lookup_asset on a table, so only the choice of
 * asset is under test. Log records are caught by a ScopedCapture, which has to exist before the
 * request it observes. The last test builds its own small tables from fixture bytes to reach the
 * damaged and missing cases.
 */
#include "config/asset_serving.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "log/log.h"

namespace vm::desktop::config {

AssetTable fixture_assets();

namespace {

// The policy as it is before a page is served, without nonce or hashes. Directives stand on both
// sides of script-src so that the tests can see that only that one changes.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' https://api.example.test; font-src 'self' data:";

// The debug records of one request, in order.
std::vector<std::string> debug_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  // Other levels and targets are left out, so the comparison with a case's fallbacks is exact: an
  // extra or missing message fails it.
  for (const auto& r : capture.sink().records())
    if (r.level == log::Level::Debug && r.target == "desktop_lib::config::asset_serving") out.push_back(r.message);
  return out;
}

TEST(AssetServing, RequestPathsReachTheirAssetOrThePage) {
  struct Case {
    std::string request;
    std::string served;
    std::string content_type;
    std::vector<std::string> fallbacks;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // A path is tried as it stands, then with ".html", then with "/index.html", and last as the root
  // page, with one message before each fallback. "/nested/" loses its slashes, misses "nested" and
  // "nested.html", and ends at "nested/index.html" after two messages. Query and fragment are cut
  // off, escapes are decoded, and bytes that are not UTF-8 become replacement characters. The
  // names with braces show that a path is never taken as a format string.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", {}},
      {"", "/index.html", "text/html", {}},
      {"/index.html", "/index.html", "text/html", {}},
      {"index", "/index.html", "text/html", {"Asset `index` not found; fallback to index.html"}},
      {"/settings/storage",
       "/index.html",
       "text/html",
       {"Asset `settings/storage` not found; fallback to settings/storage.html",
        "Asset `settings/storage` not found; fallback to settings/storage/index.html",
        "Asset `settings/storage` not found; fallback to index.html"}},
      {"/INDEX.HTML",
       "/index.html",
       "text/html",
       {"Asset `INDEX.HTML` not found; fallback to INDEX.HTML.html",
        "Asset `INDEX.HTML` not found; fallback to INDEX.HTML/index.html",
        "Asset `INDEX.HTML` not found; fallback to index.html"}},
      {"%2Findex.html", "/index.html", "text/html", {}},
      {"/%FF%FE",
       "/index.html",
       "text/html",
       {"Asset `" + replacement + replacement + "` not found; fallback to " + replacement + replacement + ".html",
        "Asset `" + replacement + replacement + "` not found; fallback to " + replacement + replacement + "/index.html",
        "Asset `" + replacement + replacement + "` not found; fallback to index.html"}},
      {"/assets/app.js?v=1", "/assets/app.js", "text/javascript", {}},
      {"/assets/style.css#top", "/assets/style.css", "text/css", {}},
      {"/docs/read%20me.txt", "/docs/read me.txt", "text/plain", {}},
      {"/nested/",
       "/nested/index.html",
       "text/html",
       {"Asset `nested` not found; fallback to nested.html",
        "Asset `nested` not found; fallback to nested/index.html"}},
      {"/%7B%7D",
       "/index.html",
       "text/html",
       {"Asset `{}` not found; fallback to {}.html", "Asset `{}` not found; fallback to {}/index.html",
        "Asset `{}` not found; fallback to index.html"}},
      {"/a{}b{",
       "/index.html",
       "text/html",
       {"Asset `a{}b{` not found; fallback to a{}b{.html", "Asset `a{}b{` not found; fallback to a{}b{/index.html",
        "Asset `a{}b{` not found; fallback to index.html"}},
      {"/empty.txt", "/empty.txt", "text/plain", {}},
      {"/assets/noise.bin", "/assets/noise.bin", "application/octet-stream", {}},
  };
  auto table = fixture_assets();
  for (const auto& c : cases) {
    // A new capture for each request, so that messages of earlier cases don't count towards this
    // one.
    log::ScopedCapture capture;
    auto response = serve_asset(table, kPolicy, c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.content_type, c.content_type) << c.request;
    EXPECT_TRUE(response.body == table.lookup_asset(c.served).value()) << c.request << " should serve " << c.served;
    EXPECT_EQ(debug_lines(capture), c.fallbacks) << c.request;
    // Only pages carry a policy. The test goes by the key served, not the request, so
    // "/settings/storage" has one although its path names no page.
    EXPECT_EQ(response.content_security_policy.empty(), !c.served.ends_with(".html")) << c.request;
  }
}

// Finds one directive of a policy by splitting at "; ". The result points into the policy text,
// which has to outlive it, and is empty if the name is absent or has no values.
std::string_view directive(std::string_view policy, std::string_view name) {
  for (std::size_t pos = 0; pos < policy.size();) {
    std::size_t end = policy.find("; ", pos);
    if (end == std::string_view::npos) end = policy.size();
    auto d = policy.substr(pos, end - pos);
    // The space after the name keeps "script-src" from matching "script-src-elem".
    if (d.starts_with(std::string(name) + " ")) return d;
    pos = end + 2;
  }
  return {};
}

TEST(AssetServing, PagesGetThePolicyOfTheKeyServedWithAFreshNonce) {
  const std::string index_hashes =
      "'sha256-aTA0TMCQz3hK2KKfFyxjmj007iwavixZb74AZu7ZiqU=' 'sha256-emexUGFhMXST2xnKy3yledxIC5xAg9eePVPC8j/NXdM='";
  struct Case {
    std::string request;
    std::string hashes;
  };
  const std::vector<Case> cases = {
      {"/", index_hashes},
      {"/settings/storage", index_hashes},  // the page's hashes, not the route's
      {"/nested", "'sha256-+8dW7ywmYfE1gDFqsSuEI86OkMxwRKH/qk3uVaTa+jc='"},
  };
  auto table = fixture_assets();
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    // Each page is asked for twice, since a nonce made once per page or per table would look right
    // on a single request.
    for (int i = 0; i < 2; ++i) {
      auto policy = serve_asset(table, kPolicy, c.request).content_security_policy;
      auto script = directive(policy, "script-src");
      constexpr std::string_view head = "script-src 'self' 'wasm-unsafe-eval' 'nonce-";
      ASSERT_TRUE(script.starts_with(head)) << policy;
      auto nonce_end = script.find("' ", head.size());
      ASSERT_NE(nonce_end, std::string_view::npos) << policy;
      nonces.emplace(script.substr(head.size(), nonce_end - head.size()));
      // Skips the closing quote and the space. Comparing all that remains shows that the hashes
      // come after the nonce, in page order, with nothing behind them.
      EXPECT_EQ(script.substr(nonce_end + 2), c.hashes) << c.request;
      // Browsers ignore 'unsafe-inline' in a directive that also has a nonce or hash, so adding
      // either here would switch off the page's inline styles.
      EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'") << "no nonce or hash for styles";
      EXPECT_EQ(directive(policy, "connect-src"), "connect-src 'self' https://api.example.test");
      EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src ")) << policy;
      EXPECT_TRUE(policy.ends_with("; font-src 'self' data:")) << policy;
    }
  }
  // The set merges equal nonces: three pages asked twice must leave six entries, and a single
  // repeat leaves five.
  EXPECT_EQ(nonces.size(), 2 * cases.size()) << "a nonce was served twice";
  for (const auto& n : nonces) EXPECT_EQ(n.size(), 24u) << n;
}

TEST(AssetServing, CompletingThePolicyNeverCreatesADirective) {
  const std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string_view policy;
    std::string_view completed;
  };
  // Without a script-src the policy stays as it is, even where default-src would govern scripts. A
  // bare "script-src" is completed in place, and the longer name "script-src-elem" is left alone.
  const std::vector<Case> cases = {
      {"default-src 'self'; style-src 'self'", "default-src 'self'; style-src 'self'"},
      {"script-src 'self'", "script-src 'self' 'nonce-N' 'sha256-a' 'sha256-b'"},
      {"default-src 'none'; script-src; img-src data:",
       "default-src 'none'; script-src 'nonce-N' 'sha256-a' 'sha256-b'; img-src data:"},
      {"script-src-elem 'self'", "script-src-elem 'self'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_policy(c.policy, "N", hashes), c.completed) << c.policy;
}

TEST(AssetServing, ADamagedAssetIsServedAsAbsentAndAMissingPageIsAnError) {
  auto fixture = fixture_assets();
  std::vector<std::uint8_t> blob;
  std::vector<AssetEntry> entries;
  for (const auto& a : fixture.iter_assets()) {
    if (a.key != "/index.html" && a.key != "/assets/app.js") continue;
    // The offset is the blob's size before the bytes are appended, so each entry starts where the
    // one before it ended.
    entries.push_back({a.key, blob.size(), a.stored.size(), a.plain_size});
    blob.insert(blob.end(), a.stored.begin(), a.stored.end());
  }
  ASSERT_EQ(entries.size(), 2u);
  // Overwrites just the script's bytes. The page begins right after them and stays whole, ready to
  // be the fallback.
  std::fill(blob.begin() + static_cast<std::ptrdiff_t>(entries[0].offset),
            blob.begin() + static_cast<std::ptrdiff_t>(entries[0].offset + entries[0].stored_size), 0xff);
  ASSERT_EQ(entries[0].key, "/assets/app.js");
  // The table gets a bare pointer into blob, so it is made only after the last insertion; growing
  // the vector later could move the bytes.
  AssetTable damaged_script(blob.data(), entries, {}, {});
  auto response = serve_asset(damaged_script, kPolicy, "/assets/app.js");
  // The damaged script is treated like an unknown path: the request falls through to the root page
  // and still succeeds.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_TRUE(response.body == fixture.lookup_asset("/index.html").value());

  // With the page gone as well, the last fallback has nothing to give, and the result is a 404
  // without a policy and an error in the log.
  std::vector<AssetEntry> script_only = {entries[0]};
  AssetTable no_page(blob.data(), script_only, {}, {});
  log::ScopedCapture capture;
  auto missing = serve_asset(no_page, kPolicy, "/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.content_security_policy.empty());
  EXPECT_TRUE(capture.contains("[desktop_lib::config::asset_serving][ERROR] Asset not found")) << capture.text();
}

}  // namespace
}  // namespace vm::desktop::config
