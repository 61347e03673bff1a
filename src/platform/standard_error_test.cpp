/*
 * Runs CatchStandardError three times (a plain write, a write cut to four bytes, and work that
 * throws), then compares descriptor 2's device and inode with those taken before, so a descriptor
 * left on the memory file fails the test.
 */
#include "platform/standard_error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace platform {
namespace {

struct stat StandardErrorEntry() {
  struct stat st {};
  EXPECT_EQ(::fstat(STDERR_FILENO, &st), 0);
  return st;
}

TEST(CatchStandardErrorTest, CatchesWhatIsWrittenAndPutsDescriptorTwoBackEvenWhenWorkThrows) {
  const struct stat before = StandardErrorEntry();
  EXPECT_EQ(CatchStandardError([] { ASSERT_EQ(::write(STDERR_FILENO, "warning\n", 8), 8); }), "warning\n");
  // Ten bytes are written, but max_bytes is 4, so pread reads only the first four.
  EXPECT_EQ(CatchStandardError([] { ASSERT_EQ(::write(STDERR_FILENO, "0123456789", 10), 10); }, 4), "0123");
  EXPECT_THROW(CatchStandardError([] { throw std::runtime_error("failed"); }), std::runtime_error);
  const struct stat after = StandardErrorEntry();
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace platform
