#pragma once
// How the jobs a command starts, and the commands that open a storage themselves, reach
// storages: the adaptors' factory and the cloud providers' addresses.
#include "adapters/storage/storage_factory.h"
#include "models/app.h"

namespace vm::desktop {

StorageFactory job_storage_factory(const App& app);
StorageEndpoints job_storage_endpoints(const App& app);

}  // namespace vm::desktop
