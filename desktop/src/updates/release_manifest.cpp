/*
 * Decides whether a release manifest offers a newer version for this platform, and checks what a
 * signature's trusted comment says about version and platform. read_release_manifest decodes the
 * JSON, compares versions, picks this platform's package and returns it with shortened notes.
 * signed_comment_fault works on the comment instead and returns the reason for a refusal, or
 * nothing when the comment fits.
 */
#include "updates/release_manifest.h"

#include <vector>

#include "api_types/json/json.h"

namespace vm::desktop {
namespace {

struct ReleasePackage {
  std::string url;
  std::string signature;
  bool operator==(const ReleasePackage&) const = default;
};
VM_JSON_RECORD(ReleasePackage, field("url", &Self::url), field("signature", &Self::signature))

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  // Left undecoded, so a malformed entry for another platform does not spoil the manifest for this
  // one.
  json::Value platforms;
  bool operator==(const ReleaseManifest&) const = default;
};
VM_JSON_RECORD(ReleaseManifest, field("version", &Self::version), field("notes", &Self::notes),
               field("platforms", &Self::platforms))

// The values of the "<key>:" words of the trusted comment.
std::vector<std::string_view> signed_values(std::string_view comment, std::string_view key) {
  // Words are split at spaces and tabs, and the key must open the word: for "version:", the
  // comment "file:a version:1.2.0" gives "1.2.0", while "fileversion:1" gives nothing.
  std::vector<std::string_view> named;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    std::string_view token = comment.substr(start, i - start);
    if (token.starts_with(key)) named.push_back(token.substr(key.size()));
  }
  return named;
}

}  // namespace

std::expected<std::optional<AvailableUpdate>, std::string> read_release_manifest(std::string_view text,
                                                                                 const config::SemanticVersion& current,
                                                                                 std::string_view current_version) {
  auto manifest = json::from_json_text<ReleaseManifest>(text);
  if (!manifest) return std::unexpected("The release manifest is not valid: " + manifest.error().to_string());
  auto offered = config::SemanticVersion::parse(manifest->version);
  if (!offered) return std::unexpected("The release manifest's version is not valid: " + offered.error());
  // An equal or older version is a normal answer, not an error. It comes before the platform
  // lookup, so a missing package matters only when there is something to install.
  if (*offered <= current) return std::nullopt;
  const json::Value* entry = manifest->platforms.find(kUpdatePlatform);
  if (!entry) return std::unexpected("The release manifest offers no package for " + std::string(kUpdatePlatform));
  auto package = json::from_value<ReleasePackage>(*entry);
  if (!package) return std::unexpected("The release manifest is not valid: " + package.error().to_string());
  return AvailableUpdate{
      .version = manifest->version,
      .current_version = std::string(current_version),
      .notes = manifest->notes ? std::optional(cut_release_notes(std::move(*manifest->notes))) : std::nullopt,
      .package_url = package->url,
      .signature = package->signature};
}

// The page draws the notes whole: a note of megabytes costs the page's process gigabytes.
std::string cut_release_notes(std::string notes) {
  constexpr std::string_view kEllipsis = "\u2026";
  if (notes.size() <= kMaxReleaseNotesBytes) return notes;
  // Leaves room for the ellipsis, three bytes in UTF-8, within the limit. The loop then backs off
  // while the first dropped byte continues a character: with a limit of 10, keep starts at 7, and
  // a four-byte character at bytes 5 to 8 moves it to 5, so the character goes whole.
  std::size_t keep = kMaxReleaseNotesBytes - kEllipsis.size();
  while (keep > 0 && (static_cast<unsigned char>(notes[keep]) & 0xC0) == 0x80) --keep;
  notes.resize(keep);
  notes += kEllipsis;
  return notes;
}

// A package signed for another system must not replace this program, whatever the
// manifest files it under.
std::optional<std::string> signed_comment_fault(std::string_view comment, std::string_view version) {
  auto versions = signed_values(comment, "version:");
  if (versions.empty()) return "The update signature does not name the version it signs";
  // Refused even when the repeated values agree, so that one version is beyond doubt the signed
  // one.
  if (versions.size() > 1) return "The update signature names more than one version";
  // A comparison of text, not of version order: "1.2.0" and "v1.2.0" differ.
  if (versions[0] != version)
    return "The update signature is for version " + std::string(versions[0]) + ", not " + std::string(version);
  auto platforms = signed_values(comment, "platform:");
  if (platforms.size() > 1) return "The update signature names more than one platform";
  // The platform word is optional, unlike the version; when present, either of this platform's two
  // names will do.
  if (!platforms.empty() && platforms[0] != kSignedPlatform && platforms[0] != kUpdatePlatform)
    return "The update signature is for platform " + std::string(platforms[0]) + ", not " +
           std::string(kSignedPlatform);
  return std::nullopt;
}

}  // namespace vm::desktop
