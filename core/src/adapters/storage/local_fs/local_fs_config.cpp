/*
 * Copies the stored record's root path unchanged into the storage's own configuration type.
 */
#include "adapters/storage/local_fs/local_fs_config.h"

namespace vm {

LocalFilesystemConfig local_fs_config_from(const api::LocalFilesystemConfig& record) { return {record.root_path}; }

}  // namespace vm
