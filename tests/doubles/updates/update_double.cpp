/*
 * Serves an update manifest and named packages from memory, with 404 for what has not been set.
 * The routes are registered on construction and read the shared state under the mutex at each
 * request, so a test may set or replace either one before or after start().
 */
#include "doubles/updates/update_double.h"

#include <nlohmann/json.hpp>

namespace vm::test {

UpdateDouble::UpdateDouble() {
  server_.route("GET", "/stable/latest-updater.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!manifest_) {
      res.status = 404;
      return;
    }
    res.set_content(*manifest_, "application/json");
  });
  server_.route("GET", "/packages/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The capture is everything after "/packages/", slashes included, so "a/b.bin" is looked up
    // under that whole name.
    auto it = packages_.find(std::string(req.matches[1]));
    if (it == packages_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
}

void UpdateDouble::start() { server_.start(); }

std::string UpdateDouble::manifest_url() const { return server_.base_url() + "/stable/latest-updater.json"; }

std::string UpdateDouble::package_url(std::string_view name) const {
  return server_.base_url() + "/packages/" + std::string(name);
}

void UpdateDouble::set_manifest(std::string text) {
  std::lock_guard lock(mutex_);
  // Kept as given, without parsing, so a test can also serve a malformed manifest.
  manifest_ = std::move(text);
}

void UpdateDouble::set_package(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  packages_[std::move(name)] = std::move(bytes);
}

std::string release_manifest(std::string_view version, std::optional<std::string_view> notes, std::string_view url,
                             std::string_view signature) {
  nlohmann::ordered_json manifest = {{"version", version}};
  // Absent notes leave the key out altogether instead of writing null.
  if (notes) manifest["notes"] = *notes;
  manifest["pub_date"] = "2025-03-01T12:00:00Z";
  manifest["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
  return manifest.dump();
}

}  // namespace vm::test
