#include "commands/job_storages.h"

namespace vm::desktop {

StorageFactory job_storage_factory(const App&) { return default_storage_factory(); }

}  // namespace vm::desktop
