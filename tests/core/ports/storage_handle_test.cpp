/*
 * Checks that the owning storage handle passes values and errors through unchanged. A map-backed
 * adaptor is moved into the handle, the calls go through the port interface, and a failing lookup
 * is repeated on the adaptor itself for comparison.
 */
#include "ports/storage.h"

#include <gtest/gtest.h>

#include <map>

namespace vm {
namespace {

// A tiny in-memory adaptor to check that the owning handle forwards unchanged.
class MapStorage final : public StoragePort {
 public:
  StorageResult<void> put(std::string_view key, Bytes data) const override {
    // Overwrites an existing entry, which the two puts under "u/a" rely on.
    objects_[std::string(key)] = std::move(data);
    return {};
  }
  StorageResult<Bytes> get(std::string_view key) const override {
    auto it = objects_.find(std::string(key));
    if (it == objects_.end()) return std::unexpected(StorageError::not_found("object " + std::string(key)));
    return it->second;
  }
  StorageResult<void> remove(std::string_view key) const override {
    // A count of 0 from erase means there was no such key; the error then carries the bare key,
    // without the "object " that get puts before it.
    if (objects_.erase(std::string(key)) == 0) return std::unexpected(StorageError::not_found(std::string(key)));
    return {};
  }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override {
    // Filled in the map's key order, so the list comes out sorted and comparable as it is.
    std::vector<std::string> keys;
    for (const auto& [k, v] : objects_)
      if (k.starts_with(prefix)) keys.push_back(k);
    return keys;
  }
  StorageResult<bool> exists(std::string_view key) const override { return objects_.contains(std::string(key)); }

 private:
  // Mutable because the port's writing methods are const too.
  mutable std::map<std::string, Bytes> objects_;
};

TEST(StorageHandle, ForwardsResultsAndErrorsUnchanged) {
  StorageHandle handle(std::make_unique<MapStorage>());
  const StoragePort& port = handle;
  EXPECT_EQ(port.exists("u/a").value(), false);
  ASSERT_TRUE(port.put("u/a", Bytes{1, 2}).has_value());
  ASSERT_TRUE(port.put("u/a", Bytes{3}).has_value());
  EXPECT_EQ(port.get("u/a").value(), Bytes{3});
  auto missing = port.get("u/b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), handle.adaptor().get("u/b").error());
  EXPECT_EQ(port.list("u/").value(), std::vector<std::string>{"u/a"});
  EXPECT_EQ(port.remove("u/b").error().to_string(), "Not found: u/b");
}

}  // namespace
}  // namespace vm
