#include "net/body_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tests/support/sandbox_env.h"

namespace net {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The download folder swapped for a link while a body is written: the body still lands in the
// folder it began in, and nothing is made, renamed or removed where the link leads.
TEST(BodyFileTest, AFolderSwappedForALinkMidwayLeadsNowhereElse) {
  const fs::path root = testsupport::MakeTempDir("body_file");
  const fs::path folder = root / "downloads", moved = root / "moved", elsewhere = root / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "a.7z") << "precious";

  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "discard");
    {
      BodyFile body(platform::WindowsPathOf(folder / "a.7z"), DownloadBound::Listed(4));
      ASSERT_EQ(body.Begin(), 0);
      ASSERT_TRUE(body.Append("data", 4));
      fs::rename(folder, moved);
      fs::create_directory_symlink(elsewhere, folder);
      if (commit) {
        ASSERT_TRUE(body.Whole());
        EXPECT_EQ(body.Commit(), 0);
      }
    }
    EXPECT_EQ(Contents(elsewhere / "a.7z"), "precious");
    EXPECT_FALSE(fs::exists(elsewhere / "a.7z.part"));
    EXPECT_EQ(fs::exists(moved / "a.7z"), commit);
    EXPECT_FALSE(fs::exists(moved / "a.7z.part"));
    fs::remove(folder);
    fs::remove_all(moved);
    fs::create_directories(folder);
  }
}

}  // namespace
}  // namespace net
