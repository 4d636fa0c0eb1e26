/*
 * Finds a newer release and puts it in place of the program file. create turns the build's
 * settings into a checked address, key, version and HTTP client; check fetches the manifest and
 * compares versions; install takes what check returned, downloads the package and verifies it. The
 * steps of install are ordered so that a refusal at any of them returns before commit, which is
 * what swaps the file. The package is held whole in memory, since its signature is checked over
 * all of it before a byte is written.
 */
#include "shell/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "adapters/http/request_failure.h"
#include "api_types/base64.h"
#include "api_types/json/json.h"
#include "shell/atomic_file.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

struct ReleasePackage {
  std::string url;
  std::string signature;
  bool operator==(const ReleasePackage&) const = default;
};
VM_JSON_RECORD(ReleasePackage, field("url", &Self::url), field("signature", &Self::signature))

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  // Kept as undecoded JSON so that check decodes the entry for this platform alone; a malformed
  // entry for another platform does not spoil the manifest.
  json::Value platforms;
  bool operator==(const ReleaseManifest&) const = default;
};
VM_JSON_RECORD(ReleaseManifest, field("version", &Self::version), field("notes", &Self::notes),
               field("platforms", &Self::platforms))

// The faulty part of the trusted comment, or nothing when it names exactly `version`.
std::optional<std::string> signed_version_fault(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  // Collects what follows the key in each token between spaces or tabs: "file:a version:1.2.0"
  // gives "1.2.0". The scan goes on after a match, so that a second version token is noticed and
  // refused even when the first one is right.
  std::vector<std::string_view> named;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    std::string_view token = comment.substr(start, i - start);
    if (token.starts_with(kKey)) named.push_back(token.substr(kKey.size()));
  }
  if (named.empty()) return "The update signature does not name the version it signs";
  if (named.size() > 1) return "The update signature names more than one version";
  // Compared as text, not by version order: "1.2.0+a" does not match "1.2.0".
  if (named[0] != version)
    return "The update signature is for version " + std::string(named[0]) + ", not " + std::string(version);
  return std::nullopt;
}

}  // namespace

UpdaterSetup updater_setup(const config::AppContext& context) {
  return {.settings = config::updater_settings(context), .current_version = context.package.version.to_string(), .program = {}};
}

std::expected<Updater, std::string> Updater::create(config::UpdaterSettings settings, std::string current_version) {
  if (settings.endpoint.empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"));
  if (settings.pubkey.empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_PUBKEY is empty"));
  auto parts = http::parse_url_parts(settings.endpoint);
  // Plain http passes only for a loopback address; an address that cannot be parsed is refused
  // with the same text.
  if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && http::is_loopback_url(settings.endpoint))))
    return std::unexpected("The update manifest's address is not an https address: " + settings.endpoint);
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = config::SemanticVersion::parse(current_version);
  if (!current) return std::unexpected("The running version is not valid: " + current.error());
  http::ClientOptions options;
  options.user_agent = "Vaultmere-Updater/" + current_version;
  // A stalled transfer fails; a slow but moving one may take as long as it needs.
  options.low_speed_bytes = 1;
  options.low_speed_time = std::chrono::seconds(60);
  options.follow_redirects = true;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return std::unexpected("Cannot start the updater: " + client.error().message);
  return Updater(std::move(settings), std::move(current_version), std::move(*current), *key, std::move(*client));
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  auto reply = http_->send({.method = "GET", .url = settings_.endpoint, .headers = {{"Accept", "application/json"}}});
  if (!reply) return std::unexpected("Could not fetch the release manifest: " + reply.error().message);
  if (!reply->ok()) return std::unexpected("Could not fetch the release manifest: " + http::status_display(reply->status));
  auto manifest = json::from_json_text<ReleaseManifest>(reply->body);
  if (!manifest) return std::unexpected("The release manifest is not valid: " + manifest.error().to_string());
  auto offered = config::SemanticVersion::parse(manifest->version);
  if (!offered) return std::unexpected("The release manifest's version is not valid: " + offered.error());
  // An equal or older version is no update, so a manifest set back to 1.1.0 does not downgrade a
  // running 1.2.0. This comes before the platform lookup: a program that is up to date gets no
  // error when its platform has no package.
  if (*offered <= current_) return std::nullopt;
  const json::Value* entry = manifest->platforms.find(kUpdatePlatform);
  if (!entry) return std::unexpected("The release manifest offers no package for " + std::string(kUpdatePlatform));
  auto package = json::from_value<ReleasePackage>(*entry);
  if (!package) return std::unexpected("The release manifest is not valid: " + package.error().to_string());
  return AvailableUpdate{.version = manifest->version,
                         .current_version = current_version_,
                         .notes = manifest->notes,
                         .package_url = package->url,
                         .signature = package->signature};
}

std::expected<void, std::string> Updater::install(const AvailableUpdate& update, const fs::path& program) const {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory or a
  // missing file does not.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("Cannot install the update: " + program.string() + " is not the program's file");
  // Tried first: a program in a folder that takes no file (a system folder, a read-only
  // mount) cannot update itself, and nothing is downloaded for it.
  auto replacement = AtomicReplacement::create(program, 0755);
  if (!replacement) return std::unexpected("Cannot install the update: " + replacement.error());

  auto reply = http_->send(
      {.method = "GET", .url = update.package_url, .headers = {{"Accept", "application/octet-stream"}}});
  if (!reply) return std::unexpected("Download failed: " + reply.error().message);
  if (!reply->ok()) return std::unexpected("`Download request failed with status: " + http::status_display(reply->status) + "`");
  // A view into the reply's body, not a copy: reply must stay alive and unchanged until the
  // package is written.
  std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());

  // The manifest carries the whole signature file in Base64, so that layer comes off before the
  // file's own format is parsed.
  auto signature_file = base64_decode_strict(update.signature);
  if (!signature_file) return std::unexpected("The update signature is not Base64: " + signature_file.error());
  auto signature = parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_minisign(key_, *signature, package); !verified) return std::unexpected(verified.error());
  // The comment counts for nothing until the signature holds, so it is read after verification. A
  // good signature alone does not tell which release was signed: a genuine 1.2.0 package offered
  // as 1.3.0 passes the step above and is stopped here.
  if (auto fault = signed_version_fault(signature->trusted_comment, update.version)) return std::unexpected(*fault);

  if (auto written = replacement->write(package); !written)
    return std::unexpected("Cannot install the update: " + written.error());
  if (auto replaced = replacement->commit(); !replaced)
    return std::unexpected("Cannot install the update: " + replaced.error());
  return {};
}

}  // namespace vm::desktop
