#pragma once
// Where the storage commands reach storages and sign-in providers: production hosts and the
// built-in trust in the program; loopback peers and doubles in tests, which set them on the
// headless shell before set-up. Never read from a setting.
#include <chrono>
#include <optional>

#include "adapters/storage/google_drive/google_endpoints.h"
#include "adapters/storage/onedrive/microsoft_endpoints.h"
#include "adapters/storage/s3/s3_config.h"
#include "adapters/storage/sftp/sftp_config.h"
#include "adapters/storage/storage_factory.h"

namespace vm::desktop {

struct Shell;

struct PeerRoutes {
  // Every S3 bucket through this route (tests only).
  std::optional<S3TestRoute> s3;
  GoogleEndpoints google;
  MicrosoftEndpoints microsoft;
  SftpOptions sftp;
  // The longest wait for the browser to come back from a sign-in page.
  std::chrono::milliseconds sign_in_wait{std::chrono::seconds(300)};
};

// The shell's routes; the production ones when it has none.
const PeerRoutes& peer_routes(const Shell& shell);

// create_storage_adaptor with the cloud drives at the routes' endpoints and S3 through the
// test route when there is one.
StorageFactory routed_storage_factory(const PeerRoutes& routes);

}  // namespace vm::desktop
