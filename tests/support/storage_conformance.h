#pragma once
// One behaviour suite that every storage adaptor must pass. An adaptor's test file
// instantiates it with a factory for a fresh, empty storage:
//
//   INSTANTIATE_TEST_SUITE_P(LocalFolder, StorageConformance,
//       ::testing::Values(StorageConformanceParam{"local", make_local, DeleteMissing::NotFound}),
//       conformance_name);
//
// Passing conformance_name also links the suite's cases into the test program.
// Particular behaviour of one adaptor is tested beside it, not here.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ports/storage.h"

namespace vm::test {

enum class DeleteMissing { Succeeds, NotFound };

// What `list` takes as its prefix.
enum class ListPrefix {
  Any,  // any text, restored files included ("vaultmere-restored/")
  // The form of a chunk key: the whole folder of its user id is listed. Restored files are
  // written by an adaptor of their own mode, so this suite leaves them to the adaptor's tests.
  ChunkKeyForm,
};

struct StorageConformanceParam {
  std::string name;
  // A fresh storage with no objects under the keys the suite uses.
  std::function<std::unique_ptr<StoragePort>()> make;
  DeleteMissing delete_missing = DeleteMissing::NotFound;
  ListPrefix list_prefix = ListPrefix::Any;
  // Size of the large-object case; adaptors over slow peers may pick less.
  std::size_t large_object_bytes = 5u << 20;
};

// Test names and failure messages show the case by its name, not as raw bytes.
inline void PrintTo(const StorageConformanceParam& param, std::ostream* os) { *os << param.name; }

class StorageConformance : public ::testing::TestWithParam<StorageConformanceParam> {
 protected:
  // A factory that cannot make the storage (a peer is missing, say) returns null after
  // saying why; the case then fails instead of crashing.
  void SetUp() override {
    storage_ = GetParam().make();
    ASSERT_NE(storage_, nullptr) << "the storage for " << GetParam().name << " could not be made";
  }
  const StoragePort& storage() const { return *storage_; }
  std::unique_ptr<StoragePort> storage_;
};

// Prints the case name in test names.
std::string conformance_name(const ::testing::TestParamInfo<StorageConformanceParam>& info);

}  // namespace vm::test
