/*
 * Selects the endpoints that storage adaptors are made with, the shell's own or the defaults, and
 * binds them into a factory.
 */
#include "shell/peer_routes.h"

#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "shell/shell.h"

namespace vm::desktop {

const PeerRoutes& peer_routes(const Shell& shell) {
  static const PeerRoutes production;
  return shell.peer_routes ? *shell.peer_routes : production;
}

StorageFactory routed_storage_factory(const PeerRoutes& routes) {
  // The routes are captured by copy, so the factory does not depend on the lifetime of the
  // reference passed in.
  return [routes](const api::StorageCredentials& credentials, const Uuid& storage_id,
                  bool restored_files) -> StorageResult<std::unique_ptr<StoragePort>> {
    if (const auto* s3 = std::get_if<api::S3Credentials>(&credentials.value); s3 && routes.s3)
      return std::make_unique<S3StorageAdaptor>(s3_config_from(*s3), *routes.s3);
    return create_storage_adaptor(credentials, storage_id, restored_files, {routes.google, routes.microsoft});
  };
}

}  // namespace vm::desktop
