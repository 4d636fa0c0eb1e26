// The update commands by name against the loopback release site: the reply of a check, and
// an install that replaces a copy of a program file with the signed package, starts it and
// ends the program with 0.
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include "api_types/base64.h"
#include "doubles/updates/update_double.h"
#include "log/log.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"
#include "support/processes/minisign_tool.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

class UpdateCommandsTest : public test::HeadlessAppTest {
 protected:
  // The site starts first because its manifest URL goes into the settings. The program is a copy
  // of /bin/true in a temporary folder, so an install overwrites that copy, and 1.0.0 is the
  // version each published release is compared with.
  void before_set_up(HeadlessShell& s) override {
    site.start();
    program = programs.path() / "vaultmere";
    fs::copy_file("/bin/true", program);
    s.set_updater({.settings = config::UpdaterSettings{site.manifest_url(), keys.pubkey_setting()},
                   .current_version = "1.0.0",
                   .program = program});
  }
  // Makes a release the site's current one: the package is stored first, then a manifest with its
  // URL and a signature over the package bytes. The signature also carries the text
  // "version:1.2.0" for that version, so both come from the same argument. Passing std::nullopt as
  // notes gives a null body in the reply.
  void publish(std::string_view version, const std::string& package,
               std::optional<std::string_view> notes = "Faster restores") {
    std::string name = "vaultmere-" + std::string(version);
    site.set_package(name, package);
    site.set_manifest(test::release_manifest(version, notes, site.package_url(name),
                                             base64_encode(keys.sign(package, "version:" + std::string(version)))));
  }

  test::UpdateDouble site;
  test::MinisignTool keys = test::MinisignTool::generate();
  test::TempDir programs;
  fs::path program;
};

TEST_F(UpdateCommandsTest, ACheckRepliesTheNewerReleaseOrNull) {
  publish("1.2.0", "package");
  EXPECT_EQ(shell->invoke("check_for_updates").json,
            R"({"version":"1.2.0","current_version":"1.0.0","body":"Faster restores"})");
  publish("1.2.1", "package", std::nullopt);
  EXPECT_EQ(shell->invoke("check_for_updates").json, R"({"version":"1.2.1","current_version":"1.0.0","body":null})");
  // An equal version and an older one both give null: only a version above 1.0.0 counts as an
  // update.
  for (std::string version : {"1.0.0", "0.9.0"}) {
    publish(version, "package");
    EXPECT_EQ(shell->invoke("check_for_updates").json, "null") << version;
  }
  // A check reads the manifest alone; the package is not requested even when an update is found.
  EXPECT_EQ(site.http().requests_to("GET", "/packages/vaultmere-1.2.0").size(), 0u);
}

TEST_F(UpdateCommandsTest, UpdaterFailuresAreInternalWithTheUpdatersTextAndNoLog) {
  // Two faults, one for the manifest request of each command in the loop.
  site.http().add_fault("GET", "/stable/latest-updater.json",
                        {.kind = test::Fault::Kind::Reply, .status = 502, .times = 2});
  for (std::string command : {"check_for_updates", "install_update"}) {
    // A new capture for each command, so a record is blamed on the command that wrote it.
    log::ScopedCapture capture;
    auto out = shell->invoke(command);
    EXPECT_EQ(out.command_error(), CommandError::internal("Could not fetch the release manifest: 502 Bad Gateway"))
        << command;
    EXPECT_TRUE(capture.sink().records().empty()) << command << ":\n" << capture.sink().text();
  }
}

struct NotConfigured : UpdateCommandsTest {
  void before_set_up(HeadlessShell& s) override {
    // The base version runs first because it sets program; the second set_updater call then puts
    // empty settings in place of the site's.
    UpdateCommandsTest::before_set_up(s);
    s.set_updater({.settings = config::UpdaterSettings{}, .current_version = "1.0.0", .program = program});
  }
};
TEST_F(NotConfigured, UpdatesSayTheBuildHasNoUpdaterSettings) {
  for (std::string command : {"check_for_updates", "install_update"})
    EXPECT_EQ(shell->invoke(command).command_error(),
              CommandError::internal("Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"));
}

TEST_F(UpdateCommandsTest, InstallReplacesTheProgramStartsItAndEndsWithZero) {
  // Another real program than the /bin/true copy from the setup, so matching bytes show that the
  // file was replaced.
  std::string package = test::read_file("/bin/false");
  publish("1.2.0", package);
  auto out = shell->invoke("install_update");
  EXPECT_TRUE(out.ok) << out.json;
  EXPECT_EQ(test::read_file(program), package);
  // The package arrives as plain bytes without a mode, so the install itself must leave the file
  // executable.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(shell->launcher().started(), std::vector<fs::path>{program});
  EXPECT_EQ(shell->lifecycle().exit_code(), 0);
}

TEST_F(UpdateCommandsTest, InstallChecksAgainForItself) {
  publish("1.0.0", "same version");
  // With nothing newer, install_update answers null like a check, downloads nothing and leaves the
  // exit code unset, which means the program was not asked to end.
  EXPECT_EQ(shell->invoke("install_update").json, "null");
  EXPECT_TRUE(site.http().requests_to("GET", "/packages/vaultmere-1.0.0").empty());
  EXPECT_EQ(shell->lifecycle().exit_code(), std::nullopt);

  // A release published between a check and the install: the install takes what it finds.
  publish("1.1.0", "one point one");
  ASSERT_EQ(shell->invoke("check_for_updates").json,
            R"({"version":"1.1.0","current_version":"1.0.0","body":"Faster restores"})");
  // Replaces the manifest after the check has offered 1.1.0. The install reads it again, so 1.2.0
  // ends up on disk and the 1.1.0 package is never requested.
  publish("1.2.0", "one point two");
  ASSERT_TRUE(shell->invoke("install_update").ok);
  EXPECT_EQ(test::read_file(program), "one point two");
  EXPECT_TRUE(site.http().requests_to("GET", "/packages/vaultmere-1.1.0").empty());
}

TEST_F(UpdateCommandsTest, AFailedInstallStartsNothingAndTheProgramGoesOn) {
  std::string original = test::read_file(program);
  publish("1.2.0", "package");
  // Serves one request: the first install fails on the download, and the second one below gets the
  // package.
  site.http().add_fault("GET", "/packages/vaultmere-1.2.0", {.kind = test::Fault::Kind::Reply, .status = 404});
  EXPECT_EQ(shell->invoke("install_update").command_error(),
            CommandError::internal("`Download request failed with status: 404 Not Found`"));
  EXPECT_EQ(test::read_file(program), original);
  EXPECT_TRUE(shell->launcher().started().empty());
  EXPECT_EQ(shell->lifecycle().exit_code(), std::nullopt);

  // Installed, but the new program does not start: said so, and the program does not end.
  shell->launcher().failures().fail_next("no such file");
  auto out = shell->invoke("install_update");
  // Stops here if there is no error, since the next line dereferences it.
  ASSERT_TRUE(out.command_error());
  // Only the start of the message is fixed.
  EXPECT_TRUE(out.command_error()->message().starts_with("The update is installed, but the new program did not start"))
      << out.json;
  // The new file stays in place after the failed start; there is no return to the original. The
  // unset exit code shows that the running program carries on.
  EXPECT_EQ(test::read_file(program), "package");
  EXPECT_EQ(shell->lifecycle().exit_code(), std::nullopt);
}

}  // namespace
}  // namespace vm::desktop
