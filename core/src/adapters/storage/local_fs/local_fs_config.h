#pragma once
// What the local-folder storage is built from: the folder that holds the objects.
#include <string>

#include "api_types/remote_storage.h"

namespace vm {

struct LocalFilesystemConfig {
  std::string root_path;
};

// The configuration of the stored LocalFilesystem credentials.
LocalFilesystemConfig local_fs_config_from(const api::LocalFilesystemConfig& record);

}  // namespace vm
