#pragma once
// Updates of the program. A release manifest at the build's address names the newest
// release:
//
//   {"version": "1.2.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
//
// A release whose version is newer (semantic-version order) than the running one is
// downloaded whole into memory; its minisign signature (updates/minisign.h) must verify with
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
#include "shell/updater_setup.h"
#include "updates/minisign.h"
#include "updates/release_manifest.h"

namespace vm::desktop {

// The updater's settings out of the context's plug-in settings, checked: a configured https
// endpoint and a key of the form `check_updater_public_key` accepts. The error says which
// build setting is missing or malformed.
std::expected<config::UpdaterSettings, std::string> updater_settings(const config::AppContext& context);

// The verifying key as configured: standard Base64 of a minisign key file, a comment line
// and a key line, each ended by a line feed; the key line is the Base64 of 42 bytes, the
// Ed25519 marker "Ed", an 8-byte key id and the 32-byte public key
// (parse_minisign_public_key). The tool writes the key id in the comment without leading
// zeros, so the length of the whole varies.
std::expected<void, std::string> check_updater_public_key(std::string_view pubkey);

// The application context's updater settings and package version.
UpdaterSetup updater_setup(const config::AppContext& context);

class Updater {
 public:
  // Refuses settings it cannot work with: "Updates are not configured in this build: ..."
  // for an empty address or key, an address that is neither https nor on loopback, or the
  // key's own fault; and a current version that is not a semantic version.
  static std::expected<Updater, std::string> create(config::UpdaterSettings settings, std::string current_version);

  // The manifest's release when it is newer than the running version, else nothing. Fails
  // when the manifest cannot be fetched or read, is larger than kMaxReleaseManifestBytes
  // (no more of it is read), or a version is not a semantic version.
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
