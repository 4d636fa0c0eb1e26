/*
 * Ignores the app and answers with the default factory and empty endpoints.
 */
#include "commands/job_storages.h"

namespace vm::desktop {

StorageFactory job_storage_factory(const App&) { return default_storage_factory(); }

StorageEndpoints job_storage_endpoints(const App&) { return {}; }

}  // namespace vm::desktop
