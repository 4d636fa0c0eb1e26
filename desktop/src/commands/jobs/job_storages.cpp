/*
 * Takes both the storage factory and the two providers' addresses from the same peer routes of the
 * shell, so that they agree.
 */
#include "commands/jobs/job_storages.h"

#include "shell/peer_routes.h"

namespace vm::desktop {

StorageFactory job_storage_factory(const App& app) { return routed_storage_factory(peer_routes(app.shell)); }

StorageEndpoints job_storage_endpoints(const App& app) {
  const auto& routes = peer_routes(app.shell);
  return {routes.google, routes.microsoft};
}

}  // namespace vm::desktop
