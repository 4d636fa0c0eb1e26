/*
 * Writes buffers of several sizes through write_all and reads the files back, then checks that a
 * descriptor opened for reading makes it return false.
 */
#include "adapters/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"

namespace vm {
namespace {

// Sizes around the largest piece a single write is given: every byte lands once, in order.
TEST(WriteAll, WritesEveryByteInOrderWhateverTheSize) {
  test::TempDir dir;
  // Size 0 must succeed too and leave an empty file.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, (std::size_t{1} << 20) - 1, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) + 17}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    const auto path = dir.path() / ("f" + std::to_string(size));
    // Each size has its own file name, and O_EXCL makes the open fail rather than reuse a file
    // that is already there.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(write_all(fd.get(), bytes.data(), bytes.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(test::read_file(path) == std::string(bytes.begin(), bytes.end()));
  }
}

TEST(WriteAll, FailsOnADescriptorThatCannotBeWritten) {
  test::TempDir dir;
  const auto path = dir.write("f", "x");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> bytes((std::size_t{2} << 20) + 3, 7);
  EXPECT_FALSE(write_all(fd.get(), bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace vm
