#pragma once
// How the jobs a command starts, and the commands that open a storage themselves, build
// their storage adaptors.
#include "adapters/storage/storage_factory.h"
#include "app.h"

namespace vm::desktop {

StorageFactory job_storage_factory(const App& app);

}  // namespace vm::desktop
