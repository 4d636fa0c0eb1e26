#pragma once
// The vendor's release site on loopback HTTP, for the updater: the release manifest at
// "/stable/latest-updater.json" and packages under "/packages/{name}", served as they were
// set (broken ones too). Status replies, truncated bodies and delays are the faults of
// `http()`, which also logs every request.
//
//   UpdateDouble site;
//   site.start();
//   site.set_package("vaultmere-1.2.0", bytes);
//   site.set_manifest(release_manifest("1.2.0", "Notes", site.package_url("vaultmere-1.2.0"), signature));
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "doubles/common/loopback_http_server.h"

namespace vm::test {

class UpdateDouble {
 public:
  UpdateDouble();
  // Stops the server first: a handler still running reads the state below.
  ~UpdateDouble() { server_.stop(); }
  void start();
  LoopbackHttpServer& http() { return server_; }

  std::string manifest_url() const;
  std::string package_url(std::string_view name) const;
  // Until set: 404.
  void set_manifest(std::string text);
  void set_package(std::string name, std::string bytes);

 private:
  LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  std::optional<std::string> manifest_;
  std::map<std::string, std::string, std::less<>> packages_;
};

// The manifest text of one release for linux-x86_64; `signature` is the Base64 of the
// signature file. Without notes the key is left out.
std::string release_manifest(std::string_view version, std::optional<std::string_view> notes, std::string_view url,
                             std::string_view signature);

}  // namespace vm::test
