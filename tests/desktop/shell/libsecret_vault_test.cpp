// The libsecret vault against a real keyring: a private session bus (dbus-run-session) with
// gnome-keyring's Secret Service, unlocked with a throwaway password, in a temporary home.
#include "shell/libsecret_vault.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

extern char** environ;

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDomain = "app.vaultmere.biometric";
constexpr std::string_view kName = "biometric_key";

// What another Secret Service client finds under the vault's schema: the entry's data, or
// "none".
std::string lookup(std::string_view domain, std::string_view name) {
  // The schema keeps bare pointers to these names, so the strings must live until the lookup is
  // done; they also give the C interface its terminating null.
  const std::string schema_name(kVaultSchemaName), domain_key(kVaultDomainAttribute), name_key(kVaultNameAttribute);
  const SecretSchema schema = {.name = schema_name.c_str(),
                               .flags = SECRET_SCHEMA_NONE,
                               .attributes = {{domain_key.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              {name_key.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  std::string d(domain), n(name);
  // The attributes are passed as name and value pairs, and the last nullptr ends the list. The
  // result lies in memory that is not paged out.
  gchar* found = secret_password_lookup_nonpageable_sync(&schema, nullptr, &error, domain_key.c_str(), d.c_str(),
                                                         name_key.c_str(), n.c_str(), nullptr);
  // The error becomes part of the returned text, so a failed lookup shows in the compared output
  // and is not mistaken for "none".
  if (error) {
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  // Null without an error means that no entry matched.
  if (!found) return "none";
  std::string text(found);
  // The copy is taken first, because this call wipes the memory as it frees it.
  secret_password_free(found);
  return text;
}

// Runs inside the keyring session; one line per step.
int keyring_session_child(const std::string&) {
  LibsecretVault vault;
  // Flushed line by line, so the steps already done reach the parent even if a later one crashes.
  auto say = [](const std::string& line) { std::cout << line << "\n" << std::flush; };
  auto status = vault.status();
  say("status: " + std::string(status->is_available ? "available " : "unavailable ") + status->biometry_type);
  auto first = vault.write(kDomain, kName, SecretString("Zmmpr3Eio0J1AX3yLCNvSLL6eFQxEKN9VQK4vEdbWQ=="));
  say("write: " + (first ? std::string("ok") : first.error()));
  // Same domain and name as the first write, with another value: the lookup below must find this
  // one.
  auto second = vault.write(kDomain, kName, SecretString("c2Cvh54pUYfmyHTcJoJvHmBdhZTjhdOiaRXwpDj5FRI="));
  say("write again: " + (second ? std::string("ok") : second.error()));
  say("stored: " + lookup(kDomain, kName));
  // The name has to take part in the match; otherwise this lookup would find the entry just
  // written.
  say("other name: " + lookup(kDomain, "other"));
  auto verified = vault.read_verified(kDomain, kName, "Unlock your Vaultmere encryption");
  // A value handed out would be printed here and make the parent's comparison fail.
  say("verified read: " + (verified ? std::string("handed out ") + std::string(verified->view()) : verified.error()));
  auto removed = vault.remove(kDomain, kName);
  say("remove: " + (removed ? std::string(*removed ? "removed" : "no entry") : removed.error()));
  say("after removal: " + lookup(kDomain, kName));
  // Removing an entry that is gone is a success holding false, not an error.
  auto again = vault.remove(kDomain, kName);
  say("remove again: " + (again ? std::string(*again ? "removed" : "no entry") : again.error()));
  return 0;
}
// The test's shell script starts this role by the same name, in its --vaultmere-child argument.
const test::ChildRole kKeyringChild("libsecret-vault", keyring_session_child);

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(LibsecretVault, WritesReplacesAndRemovesTheEntryInARealKeyringButNeverHandsItOut) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed for a private keyring "
                    "(scripts/bootstrap installs dbus and gnome-keyring)";
  test::TempDir home;
  // The link gives the path of the running test program, which the script starts again inside the
  // private session.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The argument after the script becomes the shell's $0, so the path needs no escaping of its
  // own. The daemon's output is discarded because everything on stdout is compared, and exec makes
  // the child's exit status that of the session.
  std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
      "--vaultmere-child=libsecret-vault </dev/null";
  // The timeout ends a session that hangs, so the read below cannot wait forever.
  std::vector<std::string> args = {"timeout", "120", "dbus-run-session", "--", "sh", "-c", script, self};
  // The environment is built from nothing, so no bus address or home of the user running the tests
  // reaches the child, and the keyring's files stay in the temporary home.
  std::vector<std::string> env = {
      "HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string()};
  fs::create_directories(home / "runtime");
  // A runtime folder must be accessible to its owner only.
  fs::permissions(home / "runtime", fs::perms::owner_all);
  // Sanitizer settings are the exception: the child is the same test program and should run under
  // the same ones.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  // These arrays point into the strings of args and env, which must stay unchanged until the
  // spawn. Both end with a null pointer, as posix_spawnp requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout goes to the pipe; stderr stays that of the test, so warnings do not disturb the
  // comparison.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns its error number directly, and pid is valid only when that is 0.
  ASSERT_EQ(spawned, 0);
  std::string output;
  char buf[4096];
  // The end of the data comes once all write ends are closed, which is why the parent closed its
  // own first. Reading comes before waitpid, since a child facing a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // The whole transcript is compared, so a missing, extra or reordered step fails as well.
  EXPECT_EQ(output,
            "status: unavailable None\n"
            "write: ok\n"
            "write again: ok\n"
            "stored: c2Cvh54pUYfmyHTcJoJvHmBdhZTjhdOiaRXwpDj5FRI=\n"
            "other name: none\n"
            "verified read: User verification is not available on this computer.\n"
            "remove: removed\n"
            "after removal: none\n"
            "remove again: no entry\n");
}

}  // namespace
}  // namespace vm::desktop
