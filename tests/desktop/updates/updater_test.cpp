// The updater against the loopback release site, with keys and signatures made by the
// minisign tool: what a check offers, and that an install replaces the program file only
// with a package whose signature and signed version hold.
#include "updates/updater.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "api_types/base64.h"
#include "doubles/updates/update_double.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/processes/minisign_tool.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

// Failed installs are checked against these exact bytes, so the text must differ from what
// package_of makes.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old program\n";

// Sorted because directory_iterator gives entries in no set order. The tests compare the whole
// list with the program's name alone, which also shows that an install left no temporary file
// beside it.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The same version gives the same bytes on each call, so a test may call this once to sign and
// again to publish. Two versions differ in their second line.
std::string package_of(std::string_view version) {
  // Big enough to take several reads; the text names the version for the eye.
  std::string bytes = "#!/bin/sh\necho vaultmere " + std::string(version) + "\n";
  // The text is far shorter than 200,000 bytes, so this pads and does not cut.
  bytes.resize(200'000, '\x7f');
  return bytes;
}

// Each test gets a release site, a key pair and a folder of its own, so nothing published or
// signed in one test can satisfy another.
class UpdaterTest : public ::testing::Test {
 protected:
  // The site starts first because the addresses that settings() and publish_signed() use are those
  // of the running site. The program gets mode 0755 here, which the install test expects to find
  // again on the new file.
  void SetUp() override {
    site.start();
    program = dir.write("bin/vaultmere", kOldProgram);
    fs::permissions(program, fs::perms(0755));
  }

  config::UpdaterSettings settings() const { return {site.manifest_url(), keys.pubkey_setting()}; }
  // A failure throws because a gtest ASSERT can only return from a void function; gtest reports
  // the exception as a failure of the test. `current` is the version the updater takes itself to
  // be, whatever the program file holds.
  Updater updater(std::string current = "1.0.0") const {
    auto made = Updater::create(settings(), std::move(current));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  // `package` as `version`, with that signature file.
  void publish_signed(std::string_view version, const std::string& package, const std::string& signature_file,
                      std::optional<std::string_view> notes = "Faster restores") {
    // The name decides the path that the tests count requests on and add faults to: version 1.2.0
    // is served at /packages/vaultmere-1.2.0.
    site.set_package("vaultmere-" + std::string(version), package);
    // The signature file goes into the manifest whole, as Base64. Nothing here compares it with
    // the package, so a test can publish a pair that does not match.
    site.set_manifest(test::release_manifest(version, notes, site.package_url("vaultmere-" + std::string(version)),
                                             base64_encode(signature_file)));
  }

  // The version is signed as part of the trusted comment, in the form "version:1.2.0". With
  // `legacy` the signature covers the file itself, otherwise its digest.
  std::string release_signature(std::string_view version, const std::string& package, bool legacy = false) const {
    return keys.sign(package, "version:" + std::string(version), legacy);
  }

  test::UpdateDouble site;
  test::MinisignTool keys = test::MinisignTool::generate();
  test::TempDir dir;
  fs::path program;
};

// check() has three outcomes: an error, success with no value when nothing newer is offered, and
// success with an update. A version that is not newer must therefore be an empty success and not
// an error.
TEST_F(UpdaterTest, CheckOffersOnlyANewerRelease) {
  struct Case {
    std::string offered;
    bool newer;
  };
  // The running version is 1.0.0. By semantic version order a pre-release comes before its
  // release, so 1.0.0-rc.1 is older and is not offered, just as the equal 1.0.0 is not.
  std::vector<Case> cases = {
      {"1.0.1", true}, {"1.0.0", false}, {"0.9.9", false}, {"1.0.0-rc.1", false}, {"1.10.0", true}};
  for (const auto& c : cases) {
    publish_signed(c.offered, package_of(c.offered), release_signature(c.offered, package_of(c.offered)));
    auto found = updater().check();
    ASSERT_TRUE(found) << c.offered << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.newer) << c.offered;
    if (!c.newer) continue;
    EXPECT_EQ((*found)->version, c.offered);
    EXPECT_EQ((*found)->current_version, "1.0.0");
    EXPECT_EQ((*found)->notes, "Faster restores");
    EXPECT_EQ((*found)->package_url, site.package_url("vaultmere-" + c.offered));
  }
  // A manifest without notes must give no notes at all, as distinct from an empty text.
  publish_signed("1.1.0", "x", release_signature("1.1.0", "x"), std::nullopt);
  auto without_notes = updater().check();
  ASSERT_TRUE(without_notes && *without_notes);
  EXPECT_EQ((*without_notes)->notes, std::nullopt);
  // A check downloads nothing.
  EXPECT_EQ(site.http().requests_to("GET", "/packages/vaultmere-1.1.0").size(), 0u);
}

TEST_F(UpdaterTest, ManifestsThatCannotBeReadAreRefused) {
  struct Case {
    std::string what;
    std::optional<std::string> manifest;  // none: not published
    std::optional<test::Fault> fault;
    // Compared as a prefix, because some messages go on with detail from the JSON parser or the
    // connection.
    std::string error_start;
  };
  // A complete entry for this platform, so that in the cases built from it the version is the one
  // thing wrong.
  std::string platforms = R"("platforms":{"linux-x86_64":{"url":"http://127.0.0.1:1/p","signature":"c2ln"}})";
  // The two fault cases publish "{}" as well. Were the fault not applied, the check would fail on
  // the missing version and its message would not match, so these cases cannot pass by accident.
  std::vector<Case> cases = {
      {"not published", std::nullopt, std::nullopt, "Could not fetch the release manifest: 404 Not Found"},
      {"not JSON", "<html>", std::nullopt, "The release manifest is not valid: "},
      {"no version", "{" + platforms + "}", std::nullopt, "The release manifest is not valid: missing field `version`"},
      {"a version that is not semantic", R"({"version":"latest",)" + platforms + "}", std::nullopt,
       "The release manifest's version is not valid: Version latest is not major.minor.patch"},
      {"nothing for this platform", R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       std::nullopt, "The release manifest offers no package for linux-x86_64"},
      {"a package without a signature", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", std::nullopt,
       "The release manifest is not valid: missing field `signature`"},
      {"a server error", "{}", test::Fault{.kind = test::Fault::Kind::Reply, .status = 503},
       "Could not fetch the release manifest: 503 Service Unavailable"},
      {"a dropped connection", "{}", test::Fault{.kind = test::Fault::Kind::Drop},
       "Could not fetch the release manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A site for each case keeps the first one truly unpublished and stops a fault from reaching
    // the next case. The settings are built by hand below because settings() points at the
    // fixture's site.
    test::UpdateDouble fresh;
    fresh.start();
    if (c.manifest) fresh.set_manifest(*c.manifest);
    if (c.fault) fresh.http().add_fault("GET", "/stable/latest-updater.json", *c.fault);
    auto made = Updater::create({fresh.manifest_url(), keys.pubkey_setting()}, "1.0.0");
    // Making the updater succeeds even where nothing is published: the manifest is first fetched
    // by check().
    ASSERT_TRUE(made) << made.error();
    auto found = made->check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with(c.error_start)) << found.error();
  }
}

// A manifest is refused past 1 MiB, before its body is taken in whole.
TEST_F(UpdaterTest, AManifestLargerThanOneMebibyteIsRefused) {
  std::string manifest = test::release_manifest("2.0.0", "n", site.package_url("p"), "c2ln");
  struct Case {
    std::size_t size;
    bool read;
  };
  // The limit is inclusive: exactly 1 MiB is read, one byte more is refused, and so is 8 MiB.
  for (const Case& c :
       {Case{kMaxReleaseManifestBytes, true}, Case{kMaxReleaseManifestBytes + 1, false}, Case{8u << 20, false}}) {
    std::string padded = manifest;
    // JSON allows spaces after the closing brace, so the padded manifest stays valid and size is
    // the only difference between the cases.
    padded.resize(c.size, ' ');
    site.set_manifest(padded);
    auto found = updater().check();
    if (c.read) {
      ASSERT_TRUE(found) << c.size << ": " << found.error();
      EXPECT_TRUE(found->has_value());
    } else {
      ASSERT_FALSE(found) << c.size;
      EXPECT_EQ(found.error(), "The release manifest is larger than 1 MiB and was not read");
    }
  }
}

// Notes reach the page cut to 64 KiB, "…" included, between two characters.
TEST_F(UpdaterTest, LongNotesAreCutOnACharacterWithAnEllipsis) {
  const std::string ellipsis = "\u2026";
  // Adds whole units while they fit, so the result may fall short of `bytes` but never ends inside
  // a character: four-byte units into 65,533 bytes give 16,383 units, or 65,532 bytes.
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() + unit.size() <= bytes) s += unit;
    return s;
  };
  struct Case {
    std::string notes;
    std::string expected;
  };
  std::string full = repeat("a", kMaxReleaseNotesBytes);
  // Notes of exactly 65,536 bytes stay whole; one byte more costs three bytes for the ellipsis,
  // leaving 65,533 for text. Neither "é" nor the emoji fills that evenly: both stop at 65,532
  // bytes, as 32,766 and 16,383 characters, and the result is 65,535 bytes long.
  std::vector<Case> cases = {
      {"Faster restores", "Faster restores"},
      {full, full},
      {full + "b", full.substr(0, kMaxReleaseNotesBytes - 3) + ellipsis},
      // 65,533 bytes would split an "é" (two bytes) or an emoji (four): the cut comes before it.
      {repeat("\u00e9", 80'000), repeat("\u00e9", kMaxReleaseNotesBytes - 4) + ellipsis},
      {repeat("\U0001F600", 80'000), repeat("\U0001F600", kMaxReleaseNotesBytes - 3) + ellipsis},
  };
  for (const auto& c : cases) {
    std::string cut = cut_release_notes(c.notes);
    EXPECT_EQ(cut.size(), c.expected.size());
    // Through EXPECT_TRUE a mismatch prints the length of the notes, where EXPECT_EQ would print
    // two texts of up to 64 KiB.
    EXPECT_TRUE(cut == c.expected) << c.notes.size();
    EXPECT_LE(cut.size(), kMaxReleaseNotesBytes);
  }

  // And the check hands the page the cut notes.
  std::string notes = repeat("\u00e9", 200'000);
  publish_signed("2.0.0", "x", release_signature("2.0.0", "x"), notes);
  auto found = updater().check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  EXPECT_EQ((*found)->notes, cut_release_notes(notes));
}

TEST_F(UpdaterTest, SettingsItCannotUseAreRefusedWhenTheUpdaterIsMade) {
  auto pub = keys.pubkey_setting();
  // The setting is a whole key file in Base64. It is decoded here so that the cases can alter one
  // line of a real key and encode it again.
  auto key_file = base64_decode_strict(pub).value();
  std::string text(key_file.begin(), key_file.end());
  // Replaces the first line only: the text from the first line break on is kept, so the key line
  // stays valid and a refusal can only be due to the comment.
  auto with_comment = [&](std::string comment) { return base64_encode(comment + text.substr(text.find('\n'))); };
  struct Case {
    std::string what;
    config::UpdaterSettings settings;
    std::string error_start;
  };
  // Plain http is accepted for the loopback site, as the fixture's own address shows, but not for
  // another host. A signature file fails on its shape, since it has more than the two lines of a
  // key file.
  std::vector<Case> cases = {
      {"no address", {"", pub}, "Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"},
      {"no key",
       {site.manifest_url(), ""},
       "Updates are not configured in this build: VAULTMERE_UPDATER_PUBKEY is empty"},
      {"plain http off the loopback",
       {"http://updates.example.com/latest.json", pub},
       "The update manifest's address is not an https address: "},
      {"not an address", {"updates", pub}, "The update manifest's address is not an https address: "},
      {"a key that is not Base64", {site.manifest_url(), "RWQ!"}, "The update key is not Base64: "},
      {"the key line alone",
       {site.manifest_url(), base64_encode(text.substr(text.find('\n') + 1))},
       "The update key must hold a comment line and a key line"},
      {"a first line that is no comment",
       {site.manifest_url(), with_comment("minisign public key 2140964321A81902")},
       "The update key's first line is not a key file's comment"},
      {"a signature instead of a key",
       {site.manifest_url(), base64_encode(keys.sign("x", "version:1.0.0"))},
       "The update key must hold a comment line and a key line"},
  };
  for (const auto& c : cases) {
    auto made = Updater::create(c.settings, "1.0.0");
    ASSERT_FALSE(made) << c.what;
    EXPECT_TRUE(made.error().starts_with(c.error_start)) << c.what << ": " << made.error();
  }
  // The tool writes the key id without leading zeros: the comment's length varies.
  for (std::size_t hex : {13u, 15u, 16u}) {
    // The id in the comment is made up and creation still succeeds, so it is not held against the
    // id in the key line.
    auto made = Updater::create(
        {site.manifest_url(), with_comment("untrusted comment: minisign public key " + std::string(hex, 'A'))},
        "1.0.0");
    EXPECT_TRUE(made) << hex << ": " << (made ? "" : made.error());
  }
}

TEST_F(UpdaterTest, InstallReplacesTheProgramWithTheSignedPackage) {
  // The second round starts from the program the first one installed. Different versions give
  // different packages, so the second comparison cannot pass on leftovers, and each version has
  // its own path in the request log, which is not cleared between rounds.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "signature of the file itself" : "signature of its digest");
    std::string version = legacy ? "1.3.0" : "1.2.0";
    std::string package = package_of(version);
    publish_signed(version, package, release_signature(version, package, legacy));
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    auto installed = u.install(**found, program);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(program), package);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(program.parent_path()), std::vector<std::string>{"vaultmere"});
    auto downloads = site.http().requests_to("GET", "/packages/vaultmere-" + version);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
    // The version sent is that of the running program, 1.0.0, and not the one being fetched.
    EXPECT_EQ(downloads[0].header("User-Agent"), "Vaultmere-Updater/1.0.0");
  }
}

TEST_F(UpdaterTest, AnInstallThatFailsLeavesTheProgramAsItWas) {
  std::string package = package_of("1.2.0");
  std::string good = release_signature("1.2.0", package);
  auto other_keys = test::MinisignTool::generate();
  auto edit_comment = [&](std::string signature, std::string to) {
    // The search begins with the line break because the file's first line, "untrusted comment: ",
    // contains the same words. 18 is the length of the searched text, line break and last space
    // included, so `start` is the first character of the comment's value.
    auto start = signature.find("\ntrusted comment: ") + 18;
    auto end = signature.find('\n', start);
    return signature.replace(start, end - start, to);
  };
  std::string flipped = package;
  // Byte 1000 lies in the padding, where 0x7f becomes 0x7e. The length is unchanged, so only the
  // signature can tell the two packages apart.
  flipped[1000] ^= 0x01;
  struct Case {
    std::string what;
    std::string served;  // the package as the site serves it
    std::string signature_file;
    std::optional<test::Fault> fault;
    std::string error;  // exact, or the start when it ends in "…"
  };
  // Most rows break one link of the chain. The edited comment still names version 1.2.0, so it can
  // fail only on the signature over the comment. In the row for another version both signatures
  // hold and the version alone is wrong. The file cut short keeps its first two lines, which
  // leaves no trusted comment to read.
  std::vector<Case> cases = {
      {"404", package, good, test::Fault{.kind = test::Fault::Kind::Reply, .status = 404, .body = "gone"},
       "`Download request failed with status: 404 Not Found`"},
      {"500", package, good, test::Fault{.kind = test::Fault::Kind::Reply, .status = 500},
       "`Download request failed with status: 500 Internal Server Error`"},
      {"599", package, good, test::Fault{.kind = test::Fault::Kind::Reply, .status = 599},
       "`Download request failed with status: 599 <unknown status code>`"},
      {"a short body", package, good, test::Fault{.kind = test::Fault::Kind::CutBody, .body = package},
       "Download failed: …"},
      {"another key", package, other_keys.sign(package, "version:1.2.0"), std::nullopt,
       "The update was signed with another key"},
      {"a flipped byte", flipped, good, std::nullopt, "The update's signature does not match the package"},
      {"a flipped byte, legacy signature", flipped, release_signature("1.2.0", package, true), std::nullopt,
       "The update's signature does not match the package"},
      {"an edited trusted comment", package, edit_comment(good, "version:1.2.0 checked"), std::nullopt,
       "The update signature's trusted comment does not match its signature"},
      {"another version signed", package, release_signature("1.1.0", package), std::nullopt,
       "The update signature is for version 1.1.0, not 1.2.0"},
      {"no version signed", package, keys.sign(package, "timestamp:1700000000"), std::nullopt,
       "The update signature does not name the version it signs"},
      {"two versions signed", package, keys.sign(package, "version:1.2.0 version:1.1.0"), std::nullopt,
       "The update signature names more than one version"},
      {"a signature file cut short", package, good.substr(0, good.find("\ntrusted comment") + 1), std::nullopt,
       "The update signature must hold four lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use the same site and path, so a fault left from an earlier row would hide the
    // error this one expects.
    site.http().clear_faults();
    publish_signed("1.2.0", c.served, c.signature_file);
    // The fault sits on the package's path alone. The check still succeeds and the failure has to
    // come from install().
    if (c.fault) site.http().add_fault("GET", "/packages/vaultmere-1.2.0", *c.fault);
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    auto installed = u.install(**found, program);
    ASSERT_FALSE(installed);
    // "…" takes three bytes in UTF-8, hence the 3 removed from the end before the prefix is
    // compared.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(installed.error().starts_with(c.error.substr(0, c.error.size() - 3))) << installed.error();
    else
      EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(test::read_file(program), kOldProgram);
    // The partial or rejected download must be gone too, not just kept from replacing the program.
    EXPECT_EQ(names_in(program.parent_path()), std::vector<std::string>{"vaultmere"});
  }
  // A manifest signature that is no Base64 at all.
  site.set_manifest(test::release_manifest("1.2.0", std::nullopt, site.package_url("vaultmere-1.2.0"), "not base64!"));
  auto u = updater();
  // check() passes the signature on without decoding it, so the refusal comes from install().
  auto installed = u.install(**u.check(), program);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("The update signature is not Base64: ")) << installed.error();
  EXPECT_EQ(test::read_file(program), kOldProgram);
}

TEST_F(UpdaterTest, ATrustedCommentThatNamesAPlatformMustNameThisOne) {
  std::string package = package_of("1.2.0");
  struct Case {
    std::string comment;
    std::optional<std::string> error;  // nothing: installs
  };
  // The platform may stand before or after the version, and either "linux" or "linux-x86_64" will
  // do. The match is case-sensitive, and an empty value counts as a named platform that is not
  // this one. Comments that name no platform are accepted, as the other install tests show.
  const std::vector<Case> cases = {
      {"version:1.2.0 platform:linux", std::nullopt},
      {"platform:linux-x86_64 version:1.2.0", std::nullopt},
      {"version:1.2.0 platform:windows", "The update signature is for platform windows, not linux"},
      {"platform:darwin version:1.2.0", "The update signature is for platform darwin, not linux"},
      {"version:1.2.0 platform:", "The update signature is for platform , not linux"},
      {"version:1.2.0 platform:LINUX", "The update signature is for platform LINUX, not linux"},
      {"version:1.2.0 platform:linux platform:windows", "The update signature names more than one platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // An earlier case may have installed the package, so each starts again from the old program.
    // The file is created anew, which is why its mode has to be set again.
    fs::remove(program);
    test::write_file(program, kOldProgram);
    fs::permissions(program, fs::perms(0755));
    // The package and the key stay the same in all cases; only the signed comment varies.
    publish_signed("1.2.0", package, keys.sign(package, c.comment));
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    auto installed = u.install(**found, program);
    if (!c.error) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(test::read_file(program), package);
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), *c.error);
    EXPECT_EQ(test::read_file(program), kOldProgram);
    EXPECT_EQ(names_in(program.parent_path()), std::vector<std::string>{"vaultmere"});
  }
}

// The install in a process of its own, where the folder can be made unwritable for it (as
// another user when the tests run as root) or its files limited in size (a full disk).
// Input lines: manifest address, key, program, "unwritable" or "full".
int install_child(const std::string& input) {
  std::istringstream lines(input);
  std::string endpoint, pubkey, program, mode;
  std::getline(lines, endpoint);
  std::getline(lines, pubkey);
  std::getline(lines, program);
  std::getline(lines, mode);
  // Root passes over a folder's permission bits, so the refusal can only be seen as another user.
  // The group changes first, because after setuid the process would no longer have the right to
  // change it. Exit code 3 stands for a failed preparation, 4 for an updater that was not made and
  // 5 for a check that offered nothing.
  if (mode == "unwritable" && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  if (mode == "full") {
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that install() can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The package has 200,000 bytes, so a limit of 4096 stops the write partway. The limit covers
    // this whole process, which is one reason the install does not run in the test itself.
    rlimit limit{.rlim_cur = 4096, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  auto made = Updater::create({endpoint, pubkey}, "1.0.0");
  if (!made) return 4;
  auto found = made->check();
  if (!found || !*found) return 5;
  auto installed = made->install(**found, program);
  // Both outcomes print one line and exit with 0; the parent tells them apart by the text.
  std::printf("%s\n", installed ? "installed" : installed.error().c_str());
  std::fflush(stdout);
  return 0;
}
// Built before main runs, so the role is known by the time a child starts. The name must be the
// one given to ChildProcess::start below.
const test::ChildRole kInstallChild("install-update", install_child);

TEST_F(UpdaterTest, AFolderThatTakesNoFileOrFillsUpLeavesTheProgramAsItWas) {
  std::string package = package_of("1.2.0");
  publish_signed("1.2.0", package, release_signature("1.2.0", package));
  // Another user must reach the program to be refused at its folder.
  fs::permissions(dir.path(), fs::perms(0755));
  struct Case {
    std::string mode;
    std::string error_start;
    std::size_t downloads;  // an unwritable folder is found before the download
  };
  // The full disk shows only once the package is being written, so that case has made its one
  // download.
  std::vector<Case> cases = {
      {"unwritable",
       "Cannot install the update: cannot create a temporary file in " + program.parent_path().string() + ": ", 0},
      {"full", "Cannot install the update: cannot write ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without this the second case would also count requests from the first.
    site.http().clear_log();
    fs::permissions(program.parent_path(), c.mode == "unwritable" ? fs::perms(0555) : fs::perms(0755));
    // The order of these lines is the order in which install_child reads them.
    auto child = test::ChildProcess::start("install-update", site.manifest_url() + "\n" + keys.pubkey_setting() + "\n" +
                                                                 program.string() + "\n" + c.mode + "\n");
    auto line = child.read_line();
    // The exit code is checked before the line, so a child that stopped early shows up as 3, 4 or
    // 5 and not merely as missing output.
    ASSERT_EQ(child.wait(), 0);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(c.error_start)) << *line;
    EXPECT_EQ(site.http().requests_to("GET", "/packages/vaultmere-1.2.0").size(), c.downloads);
    // Without write permission on the folder an ordinary user could not delete the files in it.
    fs::permissions(program.parent_path(), fs::perms(0755));
    EXPECT_EQ(test::read_file(program), kOldProgram);
    EXPECT_EQ(names_in(program.parent_path()), std::vector<std::string>{"vaultmere"});
  }
}

}  // namespace
}  // namespace vm::desktop
