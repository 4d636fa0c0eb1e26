/*
 * Runs remote_parent_dir over a table of paths. Trailing slashes go before the last segment is
 * cut, so "/a/b/c///" gives "/a/b", and a path without a parent gives nullopt.
 */
#include "adapters/storage/remote_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vm {
namespace {

TEST(RemotePath, ParentDir) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", std::nullopt}, {"", std::nullopt}, {"a", std::nullopt}, {"//", std::nullopt}, {"/a", "/"},
      {"/a/", "/"},        {"/a/b/", "/a"},    {"a/b", "a"},        {"/a//b", "/a/"},     {"/a/b/c///", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remote_parent_dir(in), want) << "'" << in << "'";
}

}  // namespace
}  // namespace vm
