#pragma once
// Folder syncs grouped across writers. A file renamed into a folder is durable only once the
// folder itself is synced; writers that rename into one folder at about the same time can
// share one sync, as long as it begins after each one's rename. sync_folder gives that: it
// returns once a sync begun after the call has finished, issuing one only when none of the
// waiting writers has begun one since.
#include <filesystem>
#include <string>
#include <system_error>

namespace vm {

// The folder's sync outcome for a rename done before the call. A file system that cannot
// sync a folder (EINVAL, ENOTSUP) counts as synced: the rename itself has happened.
std::error_code sync_folder(const std::filesystem::path& dir);
// The same for a folder named by its path's text, which a writer of many objects has at hand
// without the components a path object splits it into.
std::error_code sync_folder(const std::string& dir);

// Syncs issued so far by this process (to show the grouping in figures).
unsigned long long folder_syncs_issued();

}  // namespace vm
