#pragma once
// The two texts an update is judged by before anything is installed: the release manifest
// the build's address serves, and the trusted comment of the package's signature.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/semantic_version.h"

namespace vm::desktop {

// The platform name of this build in the manifest.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The platform a trusted comment may name ("platform:linux"; the manifest's name is taken too).
inline constexpr std::string_view kSignedPlatform = "linux";

// A manifest larger than this is refused without being read further.
inline constexpr std::size_t kMaxReleaseManifestBytes = 1u << 20;
// Notes longer than this reach the page cut, ending in "…", within this many bytes.
inline constexpr std::size_t kMaxReleaseNotesBytes = 64u << 10;

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;  // Base64 of the signature file
};

// The manifest's release when it is newer than `current` (whose text is `current_version`),
// else nothing; its notes cut by cut_release_notes. Fails when the manifest cannot be read, its version is not a
// semantic version, or a newer release has no package for this platform.
std::expected<std::optional<AvailableUpdate>, std::string> read_release_manifest(std::string_view text,
                                                                                 const config::SemanticVersion& current,
                                                                                 std::string_view current_version);

// `notes` when they fit kMaxReleaseNotesBytes, else as much of them as fits with "…" after
// it, cut between two characters.
std::string cut_release_notes(std::string notes);

// The faulty part of the trusted comment, or nothing when it names exactly `version` and
// names no platform or this one.
std::optional<std::string> signed_comment_fault(std::string_view comment, std::string_view version);

}  // namespace vm::desktop
