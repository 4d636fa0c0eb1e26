#pragma once
// The preview of a configuration's exclusion rules: what the rules would leave out of a
// folder, counted file by file over the whole tree, so that the window can show it before
// the rules are saved. It predicts the folder scan of a backup (filesystem_scan.h): a file
// below an excluded folder counts as excluded, and a name that is not valid UTF-8 is listed
// among the errors and not counted (a folder with everything in it), as the scan skips it.
//
// Links below the folder are walked as the backup's scan walks them (scan_settings_for): a
// link to a folder is entered, a link to a file counts with its target's size; folders are
// never counted.
// Nothing is stored and nothing leaves this computer; runs on the calling thread.
#include <cstdint>
#include <string_view>

#include "api_types/backup_config.h"
#include "api_types/exclusion_preview.h"
#include "base/result.h"

namespace vm {

// Fails only when the rules do not compile (the matcher's errors); nothing is walked then.
// A folder that cannot be read, an unreadable sub-folder and a bad name are texts in
// `errors`; a file whose size cannot be read counts with size 0. At most
// max(1, sample_limit) excluded files are sampled, in walk order, each with the pattern
// that excluded it (its own first matching pattern, else that of its nearest excluded
// folder).
StorageResult<api::PreviewBackupExclusionsResponse> preview_backup_exclusions_core(
    std::string_view source_directory, const api::BackupExclusionConfig& exclusions, std::uint64_t sample_limit);

}  // namespace vm
