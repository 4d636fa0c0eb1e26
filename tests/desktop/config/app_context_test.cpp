/*
 * Checks what generate_app_context builds from the fixture assets and a service address: identity,
 * window, content security policy, icons, permissions and plugin settings. Tests of a context take
 * a new one from context_for and compare its fields with literals. The packaging tests go outside
 * the program: one reads icons from the source tree, another installs the build under a temporary
 * prefix, and both measure the images with png_size. The updater tests pass settings and encoded
 * keys to their checks, and the version test stands apart from the context altogether.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api_types/base64.h"
#include "api_types/json/json.h"
#include "support/files/temp_dir.h"
#include "support/processes/run_command.h"
#include "updates/updater.h"

namespace vm::desktop::config {

AssetTable fixture_assets();

namespace {

namespace fs = std::filesystem;

// Each call generates a new context, so a test may alter its own, as the updater test does when it
// replaces plugins. Tests that don't care about the service address use the default.
AppContext context_for(std::string_view base_url = "https://api.vaultmere.test/") {
  auto context = generate_app_context(fixture_assets(), base_url);
  EXPECT_TRUE(context) << context.error();
  return std::move(context.value());
}

TEST(AppContext, IdentityAndVersionComeFromOneSource) {
  auto c = context_for();
  EXPECT_EQ(c.identity.product_name, "Vaultmere");
  EXPECT_EQ(c.identity.identifier, "com.vaultmere.app");
  EXPECT_EQ(c.identity.version, VAULTMERE_PROJECT_VERSION);
  // The identity holds the version as text and the package holds it parsed. Comparing both with
  // the same build macro also shows that parsing and printing give back the same text.
  EXPECT_EQ(c.package.version.to_string(), VAULTMERE_PROJECT_VERSION);
  EXPECT_EQ(c.package.name, "Vaultmere");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  EXPECT_EQ(c.package.build_name, "vaultmere_desktop");
}

TEST(AppContext, OneWindowWithItsSizeLimits) {
  auto c = context_for();
  // An assertion rather than an expectation, because everything below reads the one window and
  // means nothing if the count is wrong.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vaultmere");
  EXPECT_EQ(w.size, (WindowSize{1280, 800}));
  EXPECT_EQ(w.min_size, (WindowSize{960, 600}));
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.developer_extras);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.skip_taskbar || w.always_on_top || w.private_browsing);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && !w.scripts_disabled);
}

TEST(AppContext, PolicyAdmitsTheEffectiveServiceOriginOnly) {
  // The part of the policy that doesn't depend on the service. It ends just after connect-src
  // 'self', so each case only has to supply the origin that follows.
  const std::string head =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; connect-src 'self' ";
  struct Case {
    std::string base_url;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://api.vaultmere.test/", "https://api.vaultmere.test"},
      {"https://API.Vaultmere.test:443/v1/?x=1", "https://api.vaultmere.test"},
      {"https://api.vaultmere.test:8443/", "https://api.vaultmere.test:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:3000", "http://localhost:3000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context_for(c.base_url).content_security_policy, head + c.origin + "; font-src 'self' data:")
        << c.base_url;

  // An address that yields no http or https origin must fail the whole generation: empty text,
  // text without a scheme, another scheme, and a path without a host.
  for (std::string_view bad : {"", "not a url", "ftp://files.vaultmere.test/", "/relative/path"})
    EXPECT_FALSE(generate_app_context(fixture_assets(), bad)) << bad;
}

TEST(AppContext, CarriesTheAssetsIconAndPermissions) {
  auto c = context_for();
  EXPECT_EQ(c.assets.iter_assets().size(), fixture_assets().iter_assets().size());
  EXPECT_TRUE(c.assets.lookup_asset("/index.html"));
  EXPECT_EQ(c.default_window_icon.width, 32);
  EXPECT_EQ(c.default_window_icon.height, 32);
  // 32 by 32 pixels at four bytes each make 4096 bytes.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.manifests.size(), 18u);
  EXPECT_EQ(c.permissions.allowed.size(), 2u);
  EXPECT_EQ(c.frontend_dist, "../web_ui/dist");
}

// The width and height of a PNG file, from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // Reads four bytes, highest first. Each goes through uint8_t because char may be signed, and a
  // byte such as 0x80 would otherwise set all the higher bits. The bytes 00 00 01 00 give 256.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The eight signature bytes are followed by a four-byte chunk length, the type IHDR at 12, the
  // width at 16 and the height at 20, so 24 bytes are the least that can be read. Anything else
  // gives {0, 0}, which matches no expected size; an empty file therefore fails the comparison
  // instead of being read past its end.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST(AppContext, PackagingIconsAreThePngsOfTheirSizes) {
  auto c = context_for();
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}));
  // Matched to c.icons by position. The "@2x" file is 128x128 at double density, hence 256 pixels.
  const std::vector<std::uint32_t> sizes = {32, 128, 256};
  for (std::size_t i = 0; i < c.icons.size(); ++i) {
    auto png = test::read_file(fs::path(VAULTMERE_SOURCE_DIR "/desktop") / c.icons[i]);
    EXPECT_EQ(png_size(png), std::pair(sizes[i], sizes[i])) << c.icons[i];
  }
}

TEST(AppContext, InstallsAsADesktopApplicationWithItsIcons) {
  test::TempDir prefix;
  // Runs the real install rules of the build directory, so the program must already be built. The
  // prefix keeps the installed files inside the temporary directory.
  auto run = test::run_command({VAULTMERE_CMAKE, "--install", VAULTMERE_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(prefix / "bin/vaultmere"));
  auto entry = test::read_file(prefix / "share/applications/com.vaultmere.app.desktop");
  // The line feeds on both sides make this match a whole line: "TryExec=vaultmere" or
  // "Exec=vaultmere --flag" would not do.
  EXPECT_NE(entry.find("\nExec=vaultmere\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.vaultmere.app\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=Vaultmere\n"), std::string::npos) << entry;
  for (std::uint32_t size : {32u, 128u, 256u}) {
    std::string dir = std::to_string(size) + "x" + std::to_string(size);
    // The file name without its extension is the name in the Icon line, which is how a desktop
    // finds the image in the hicolor theme.
    auto png = test::read_file(prefix / "share/icons/hicolor" / dir / "apps/com.vaultmere.app.png");
    EXPECT_EQ(png_size(png), std::pair(size, size)) << dir;
  }
  // These are the Windows and macOS icon formats, which have no use in this install tree.
  for (const auto& e : fs::recursive_directory_iterator(prefix.path()))
    EXPECT_FALSE(e.path().extension() == ".ico" || e.path().extension() == ".icns") << e.path();
}

TEST(AppContext, UpdaterSettingsAreDataCheckedWhenTheUpdaterIsObtained) {
  auto c = context_for();
  const json::Value* updater = c.plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  std::vector<std::string> keys;
  for (const auto& m : updater->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(json::to_json(*updater->find("windows")), R"({"installMode":"passive"})");

  // A minisign public key file, Base64 as the build setting takes it.
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzcyODU4NTBENEJGRTE1RApSV1JkNGIvVVVGZ294OHNFeWY5ek1GOEVjZi9E"
      "VHJwTWdQakU5NnlSRnVUSVdwcGRnR29kVmlxdAo=";
  struct Case {
    std::string name;
    std::string endpoint;
    std::string pubkey;
    std::string error;  // empty: accepted
  };
  // The first case is the control, and each other case breaks one setting. Dropping one character
  // leaves 151, which is no multiple of four; the row of asterisks has the right length of 152 but
  // the wrong alphabet, so both ways of not being Base64 are tried.
  const std::vector<Case> cases = {
      {"both set", "https://releases.vaultmere.test/stable/latest-updater.json", key, ""},
      {"no endpoint", "", key, "VAULTMERE_UPDATER_ENDPOINT is empty"},
      {"plain http", "http://releases.vaultmere.test/stable/latest-updater.json", key, "must be an https address"},
      {"no key", "https://r.test/stable/latest-updater.json", "", "VAULTMERE_UPDATER_PUBKEY is empty"},
      {"a key one character short", "https://r.test/x.json", key.substr(1), "is not Base64"},
      {"a key that is not Base64", "https://r.test/x.json", std::string(151, '*') + "=", "is not Base64"},
  };
  for (const auto& k : cases) {
    AppContext changed = context_for();
    // Replaces the plugins of a context that was generated successfully, so an error below can
    // only come from updater_settings reading these values.
    changed.plugins = json::Value::object(
        {{"updater", json::Value::object({{"endpoints", json::Value::Array{json::Value(k.endpoint)}},
                                          {"pubkey", json::Value(k.pubkey)},
                                          {"windows", json::Value::object({{"installMode", "passive"}})}})}});
    auto settings = updater_settings(changed);
    if (k.error.empty()) {
      ASSERT_TRUE(settings) << k.name << ": " << settings.error();
      EXPECT_EQ(settings->endpoint, k.endpoint);
      EXPECT_EQ(settings->pubkey, k.pubkey);
    } else {
      ASSERT_FALSE(settings) << k.name;
      EXPECT_NE(settings.error().find(k.error), std::string::npos) << k.name << ": " << settings.error();
    }
  }
}

TEST(AppContext, UpdaterKeyOfTheWrongFormIsRefused) {
  auto encode = [](std::string_view text) { return base64_encode(text); };
  const std::string comment = "untrusted comment: minisign public key C7285850D4BFE15D\n";
  const std::string key_line = "RWRd4b/UUFgox8sEyf9zMF8Ecf/DTrpMgPjE96yRFuTIWppdgGodViqt\n";
  // The same key record with another algorithm marker ("ED" in place of "Ed").
  const std::string other_marker = "RURd4b/UUFgox8sEyf9zMF8Ecf/DTrpMgPjE96yRFuTIWppdgGodViqt\n";
  struct Case {
    std::string name;
    std::string pubkey;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the key file as minisign writes it", encode(comment + key_line), true},
      {"a comment line one longer", encode("untrusted comment: minisign public key: C7285850D4BFE15D\n" + key_line),
       true},
      {"no final line feed", encode(comment + key_line.substr(0, key_line.size() - 1) + " "), false},
      {"three lines", encode(comment.substr(0, 20) + "\n" + comment.substr(21) + key_line), false},
      {"another algorithm", encode(comment + other_marker), false},
      {"a key line that is not Base64", encode(comment + std::string(55, '!') + "\n"), false},
      {"the key file not encoded", (comment + key_line + comment).substr(0, 152), false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.pubkey.size(), 152u) << c.name << ": the fixture must test the form, not the length";
    EXPECT_EQ(check_updater_public_key(c.pubkey).has_value(), c.accepted) << c.name;
  }
  // The tool writes the key id without its leading zeros: a shorter comment, a shorter key.
  EXPECT_TRUE(check_updater_public_key(encode("untrusted comment: minisign public key 85850D4BFE15D\n" + key_line)));
}

TEST(SemanticVersion, ParsesAndOrdersVersions) {
  // Numbers compare as numbers, so 0.9.0 is below 0.10.0 and beta.2 below beta.11. A numeric part
  // ranks below a word (alpha.1 before alpha.beta), and a pre-release ranks below its release.
  const std::vector<std::string> ascending = {
      "0.1.0",        "0.9.0",         "0.10.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.0.1",         "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = SemanticVersion::parse(ascending[i]).value(), b = SemanticVersion::parse(ascending[i + 1]).value();
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata plays no part in comparison, yet to_string must still print it.
  EXPECT_EQ(SemanticVersion::parse("1.2.3+build.7").value(), SemanticVersion::parse("1.2.3").value());
  EXPECT_EQ(SemanticVersion::parse("1.2.3-rc.1+b").value().to_string(), "1.2.3-rc.1+b");
  // Besides missing and surplus parts, this covers leading zeros, empty suffixes, surrounding
  // space, and 18446744073709551616, which is one more than 64 bits can hold.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3",
                               "1.2.18446744073709551616", " 1.2.3"})
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

}  // namespace
}  // namespace vm::desktop::config
