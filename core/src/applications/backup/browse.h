#pragma once
// Browsing what a configuration has backed up: a page of the service's catalogue, or its
// bin, with every file's path decrypted on this computer. The service keeps names only
// encrypted; a page is handed on whole or not at all: the first name that does not decrypt
// fails the listing.
#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/remote_file_version.h"
#include "base/result.h"
#include "domain/secret_key.h"

namespace vm {

// Every file's `path` replaced by its decrypted name (metadata key); the first failure
// ("Encryption failed", a nonce of the wrong length, "Decrypted file path is not valid
// UTF-8: ...") is the result and no path is kept.
StorageResult<void> decrypt_backed_up_file_names(std::vector<api::BackedUpFile>& files, const SecretKey& metadata_key);

// One page: `cursor` as the previous page's next_cursor (none for the first), `limit` sent
// as given. Logs "Listed backed up files (page)" at Debug (config_id, files, has_more).
StorageResult<api::ListBackedUpFilesResponse> list_backed_up_files_core(const CoreServices& services,
                                                                        const Uuid& backup_config_id,
                                                                        std::optional<api::ByteString> cursor,
                                                                        std::int64_t limit,
                                                                        const SecretKey& metadata_key);

// The binned files. Logs "Listed bin versions" at Debug (config_id, files).
StorageResult<api::ListBinVersionsResponse> list_bin_versions_core(const CoreServices& services,
                                                                   const Uuid& backup_config_id,
                                                                   const SecretKey& metadata_key);

}  // namespace vm
