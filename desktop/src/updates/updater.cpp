/*
 * Turns the build's updater settings into a checked updater, asks the manifest address for a newer
 * release, and puts that release's package in place of the program file. Updater::create parses
 * the key and the running version once and keeps them, so check and install work from the same
 * parsed values. The release that check returns is what install expects. Inside install, the bytes
 * pass from download through signature and trusted comment before any are written. Failures come
 * back as text, and the first failing step ends the call.
 */
#include "updates/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "adapters/http/request_failure.h"
#include "adapters/http/url.h"
#include "api_types/base64.h"
#include "api_types/json/json.h"
#include "shell/atomic_file.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

// The result points into `v`, so it is usable only while that JSON value lives. A missing value
// and one that is not a string both give null, which lets callers treat them alike.
const std::string* string_at(const json::Value* v) {
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Only the outcome of the parse is kept here; Updater::create parses the key again to hold it.
std::expected<void, std::string> check_updater_public_key(std::string_view pubkey) {
  if (auto key = parse_minisign_public_key(pubkey); !key)
    return std::unexpected("Updater public key (VAULTMERE_UPDATER_PUBKEY) is unusable: " + key.error());
  return {};
}

std::expected<config::UpdaterSettings, std::string> updater_settings(const config::AppContext& context) {
  const json::Value* updater = context.plugins.find("updater");
  const json::Value* endpoints = updater != nullptr ? updater->find("endpoints") : nullptr;
  // Only the first endpoint counts. A missing plug-in entry, a value that is not an array, an
  // empty array and a first element that is not a string all end as null, reported below as an
  // empty setting.
  const std::string* endpoint = endpoints != nullptr && endpoints->is_array() && !endpoints->as_array().empty()
                                    ? string_at(&endpoints->as_array()[0])
                                    : nullptr;
  const std::string* pubkey = string_at(updater != nullptr ? updater->find("pubkey") : nullptr);
  if (endpoint == nullptr || endpoint->empty())
    return std::unexpected(
        std::string("Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"));
  auto parts = http::parse_url_parts(*endpoint);
  // Stricter than Updater::create, which also takes plain http on loopback: an address from the
  // build's settings has to be https.
  if (!parts || parts->scheme != "https")
    return std::unexpected("Updater endpoint (VAULTMERE_UPDATER_ENDPOINT) must be an https address: " + *endpoint);
  if (pubkey == nullptr || pubkey->empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_PUBKEY is empty"));
  if (auto checked = check_updater_public_key(*pubkey); !checked) return std::unexpected(checked.error());
  return config::UpdaterSettings{*endpoint, *pubkey};
}

UpdaterSetup updater_setup(const config::AppContext& context) {
  return {.settings = updater_settings(context), .current_version = context.package.version.to_string(), .program = {}};
}

std::expected<Updater, std::string> Updater::create(config::UpdaterSettings settings, std::string current_version) {
  if (settings.endpoint.empty())
    return std::unexpected(
        std::string("Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"));
  if (settings.pubkey.empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_PUBKEY is empty"));
  auto parts = http::parse_url_parts(settings.endpoint);
  if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && http::is_loopback_url(settings.endpoint))))
    return std::unexpected("The update manifest's address is not an https address: " + settings.endpoint);
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = config::SemanticVersion::parse(current_version);
  if (!current) return std::unexpected("The running version is not valid: " + current.error());
  http::ClientOptions options;
  // Built while `current_version` still holds its text; the return below moves it into the
  // updater.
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
  auto reply = http_->send({.method = "GET",
                            .url = settings_.endpoint,
                            .headers = {{"Accept", "application/json"}},
                            .max_response_bytes = kMaxReleaseManifestBytes});
  // Tested before the general failure so that the size limit gets its own message. The "1 MiB"
  // there is kMaxReleaseManifestBytes (1 << 20) spelled out, so the two must change together.
  if (!reply && reply.error().kind == http::TransportErrorKind::TooLarge)
    return std::unexpected(std::string("The release manifest is larger than 1 MiB and was not read"));
  if (!reply) return std::unexpected("Could not fetch the release manifest: " + reply.error().message);
  // An error status still arrives as a reply, so without this test an error page would be parsed
  // as a manifest.
  if (!reply->ok())
    return std::unexpected("Could not fetch the release manifest: " + http::status_display(reply->status));
  return read_release_manifest(reply->body, current_, current_version_);
}

std::expected<void, std::string> Updater::install(const AvailableUpdate& update, const fs::path& program) const {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by the file it leads to; a folder is refused.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("Cannot install the update: " + program.string() + " is not the program's file");
  // Tried first: a program in a folder that takes no file (a system folder, a read-only
  // mount) cannot update itself, and nothing is downloaded for it.
  auto replacement = AtomicReplacement::create(program, 0755);
  // A return between here and the commit drops `replacement` uncommitted, leaving the program file
  // as it was.
  if (!replacement) return std::unexpected("Cannot install the update: " + replacement.error());

  auto reply =
      http_->send({.method = "GET", .url = update.package_url, .headers = {{"Accept", "application/octet-stream"}}});
  if (!reply) return std::unexpected("Download failed: " + reply.error().message);
  if (!reply->ok())
    return std::unexpected("`Download request failed with status: " + http::status_display(reply->status) + "`");
  // A view into the reply's body, not a copy: `reply` must stay alive and unchanged until the
  // package is written.
  std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());

  // Two layers: this Base64 yields the text of the signature file, which the minisign parser then
  // takes apart.
  auto signature_file = base64_decode_strict(update.signature);
  if (!signature_file) return std::unexpected("The update signature is not Base64: " + signature_file.error());
  auto signature = parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_minisign(key_, *signature, package); !verified) return std::unexpected(verified.error());
  // Comes after verification, so the comment is consulted only for a signature the key has
  // accepted. A properly signed package whose comment says "version:1.1.0", offered as 1.2.0, gets
  // past the line above and stops here.
  if (auto fault = signed_comment_fault(signature->trusted_comment, update.version)) return std::unexpected(*fault);

  // Writes the very span that was verified, without fetching or reading it again.
  if (auto written = replacement->write(package); !written)
    return std::unexpected("Cannot install the update: " + written.error());
  if (auto replaced = replacement->commit(); !replaced)
    return std::unexpected("Cannot install the update: " + replaced.error());
  return {};
}

}  // namespace vm::desktop
