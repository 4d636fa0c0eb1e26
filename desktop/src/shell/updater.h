#pragma once
// Updates of the program. A release manifest at the build's address names the newest
// release:
//
//   {"version": "1.2.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
//
// A release whose version is newer (semantic-version order) than the running one is
// downloaded whole into memory; its minisign signature (shell/minisign.h) must verify with
// the build's key, and its trusted comment must hold "version:<the manifest's version>", so
// that a signed package cannot be offered under another version, and when it holds
// "platform:<name>", name this one. Only then does the package
// replace the program file, whole (shell/atomic_file.h, mode 0755). The program file is
// untouched by any failure, and no temporary file stays behind.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/http/http_client.h"
#include "config/app_context.h"
#include "config/semantic_version.h"
#include "shell/minisign.h"
#include "shell/release_manifest.h"

namespace vm::desktop {

// What the program reaches its updates with.
struct UpdaterSetup {
  // The build's manifest address and key (config::updater_settings), or why there are none.
  std::expected<config::UpdaterSettings, std::string> settings =
      std::unexpected(std::string("Updates are not configured in this build"));
  std::string current_version;
  // The program file an install replaces; empty: the running program's file.
  std::filesystem::path program;
};

// The application context's updater settings and package version.
UpdaterSetup updater_setup(const config::AppContext& context);

class Updater {
 public:
  // Refuses settings it cannot work with: "Updates are not configured in this build: ..."
  // for an empty address or key, an address that is neither https nor on loopback, or the
  // key's own fault; and a current version that is not a semantic version.
  static std::expected<Updater, std::string> create(config::UpdaterSettings settings, std::string current_version);

  // The manifest's release when it is newer than the running version, else nothing. Fails
  // when the manifest cannot be fetched or read, or a version is not a semantic version.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // Replaces `program` with the release's package. The program's folder must take a new
  // file, which is tried before anything is downloaded. A download answered outside
  // 200-299 fails with "`Download request failed with status: {code} {reason}`" (the
  // reason "<unknown status code>" for codes without one).
  std::expected<void, std::string> install(const AvailableUpdate& update, const std::filesystem::path& program) const;

 private:
  Updater(config::UpdaterSettings settings, std::string current_version, config::SemanticVersion current,
          MinisignPublicKey key, std::shared_ptr<http::HttpClient> http)
      : settings_(std::move(settings)),
        current_version_(std::move(current_version)),
        current_(std::move(current)),
        key_(key),
        http_(std::move(http)) {}

  config::UpdaterSettings settings_;
  std::string current_version_;
  config::SemanticVersion current_;
  MinisignPublicKey key_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace vm::desktop
