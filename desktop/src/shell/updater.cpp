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
  json::Value platforms;
  bool operator==(const ReleaseManifest&) const = default;
};
VM_JSON_RECORD(ReleaseManifest, field("version", &Self::version), field("notes", &Self::notes),
               field("platforms", &Self::platforms))

struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre_release;
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto end = s.find(at);
    parts.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return parts;
    s.remove_prefix(end + 1);
  }
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  auto fault = [&] { return std::unexpected("\"" + std::string(text) + "\" is not a semantic version"); };
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(part)) return fault();
    rest = rest.substr(0, plus);
  }
  Version v;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = split(rest.substr(dash + 1), '.');
    for (auto part : v.pre_release)
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return fault();
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return fault();
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return fault();
    v.core[i] = *n;
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (a_num != b_num) {
    return a_num ? -1 : 1;
  }
  return a == b ? 0 : (a < b ? -1 : 1);
}

// The faulty part of the trusted comment, or nothing when it names exactly `version`.
std::optional<std::string> signed_version_fault(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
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
  if (named[0] != version)
    return "The update signature is for version " + std::string(named[0]) + ", not " + std::string(version);
  return std::nullopt;
}

}  // namespace

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return std::unexpected(va.error());
  auto vb = parse_version(b);
  if (!vb) return std::unexpected(vb.error());
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release comes before its release.
  if (va->pre_release.empty() != vb->pre_release.empty()) return va->pre_release.empty() ? 1 : -1;
  for (std::size_t i = 0; i < va->pre_release.size() && i < vb->pre_release.size(); ++i)
    if (int c = compare_identifiers(va->pre_release[i], vb->pre_release[i]); c != 0) return c;
  if (va->pre_release.size() == vb->pre_release.size()) return 0;
  return va->pre_release.size() < vb->pre_release.size() ? -1 : 1;
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings, std::string current_version) {
  if (settings.endpoint.empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_ENDPOINT is empty"));
  if (settings.pubkey.empty())
    return std::unexpected(std::string("Updates are not configured in this build: VAULTMERE_UPDATER_PUBKEY is empty"));
  auto parts = http::parse_url_parts(settings.endpoint);
  if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && http::is_loopback_url(settings.endpoint))))
    return std::unexpected("The update manifest's address is not an https address: " + settings.endpoint);
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  http::ClientOptions options;
  options.user_agent = "Vaultmere-Updater/" + current_version;
  // A stalled transfer fails; a slow but moving one may take as long as it needs.
  options.low_speed_bytes = 1;
  options.low_speed_time = std::chrono::seconds(60);
  options.follow_redirects = true;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return std::unexpected("Cannot start the updater: " + client.error().message);
  return Updater(std::move(settings), std::move(current_version), *key, std::move(*client));
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  auto reply = http_->send({.method = "GET", .url = settings_.endpoint, .headers = {{"Accept", "application/json"}}});
  if (!reply) return std::unexpected("Could not fetch the release manifest: " + reply.error().message);
  if (!reply->ok()) return std::unexpected("Could not fetch the release manifest: " + http::status_display(reply->status));
  auto manifest = json::from_json_text<ReleaseManifest>(reply->body);
  if (!manifest) return std::unexpected("The release manifest is not valid: " + manifest.error().to_string());
  auto order = compare_versions(manifest->version, current_version_);
  if (!order) return std::unexpected("The release manifest's version is not valid: " + order.error());
  if (*order <= 0) return std::nullopt;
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
  std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());

  auto signature_file = base64_decode_strict(update.signature);
  if (!signature_file) return std::unexpected("The update signature is not Base64: " + signature_file.error());
  auto signature = parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_minisign(key_, *signature, package); !verified) return std::unexpected(verified.error());
  if (auto fault = signed_version_fault(signature->trusted_comment, update.version)) return std::unexpected(*fault);

  if (auto written = replacement->write(package); !written)
    return std::unexpected("Cannot install the update: " + written.error());
  if (auto replaced = replacement->commit(); !replaced)
    return std::unexpected("Cannot install the update: " + replaced.error());
  return {};
}

}  // namespace vm::desktop
