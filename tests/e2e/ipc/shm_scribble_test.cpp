// Named objects as the user's account can leave them: every object file is the user's, so its
// process may write any bytes into it or cut it short while an elevated process uses the object.
// The elevated process (a child of its own, so a crash shows as a signal) holds each kind of object,
// the user's process scribbles over or truncates the files, and the elevated one goes on using the
// object: its channel may fail, the process never dies of it and ends with its own code.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shm_channel.h"
#include "platform/kernel_objects.h"
#include "sandbox_env.h"

namespace ipc {
namespace {

constexpr size_t kMappingBytes = 3 * 4096;

// Waits for the test's "go" on standard input.
bool AwaitGo() {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line)) && line == "go";
}

bool Ready() {
  std::cout << "ready" << std::endl;
  return AwaitGo();
}

// The elevated side: takes one kind of object, says "ready", and once the user has acted uses it
// again. Whatever the object's answers, the body ends normally.
const testsupport::ChildBody kElevatedHolder("scribble-holder", [](const std::vector<std::string>& args) {
  const std::string& kind = args.at(0);
  if (kind == "mutex") {
    platform::KernelMutex m;
    if (!m.Create(L"Local\\scribbled") || m.Wait(platform::kInfinite) != platform::WaitResult::kSignaled) return false;
    if (!Ready()) return false;
    m.Release();
    if (const auto r = m.Wait(200); r == platform::WaitResult::kSignaled || r == platform::WaitResult::kAbandoned) {
      m.Release();
    }
    std::cout << "mutex used" << std::endl;
  } else if (kind == "semaphore") {
    platform::KernelSemaphore s;
    if (!s.Create(L"Local\\scribbled", 1, 4) || !Ready()) return false;
    s.Release(1);
    s.Wait(200);
    s.Wait(0);
    s.Release(4);
    std::cout << "semaphore used" << std::endl;
  } else if (kind == "mapping") {
    platform::KernelFileMapping f;
    if (!f.Create(L"Local\\scribbled", kMappingBytes)) return false;
    platform::MappedView view = f.Map();
    if (!view || view.size() < kMappingBytes) return false;
    std::memset(view.data(), 1, view.size());
    if (!Ready()) return false;
    auto* bytes = static_cast<volatile unsigned char*>(view.data());
    unsigned sum = 0;
    for (size_t i = 0; i < view.size(); ++i) {
      sum += bytes[i];
      bytes[i] = 2;
    }
    std::cout << "mapping used, sum " << sum << std::endl;
  } else if (kind == "channel") {
    ShmChannel rx("scribbled", false);
    ShmChannel tx("scribbled", false);
    if (!rx.Connect(true)) return false;
    const std::string message(300, 'm');  // a chunk message
    if (!tx.Send(2000, message.data(), message.size()) || rx.Recv(2000).size() != message.size()) return false;
    if (!Ready()) return false;
    const bool sent = tx.Send(200, message.data(), message.size()) && tx.Send(200, "short", 5);
    const size_t received = rx.Recv(200).size();
    std::cout << "channel used, sent " << sent << ", received " << received << std::endl;
  } else {
    return false;
  }
  return true;
});

// The user's side: every object file of the session whose name starts with the prefix (all of them
// for an empty one) is overwritten with bytes that look like pointers and counts, or cut to nothing.
const testsupport::ChildBody kUserScribbler("scribble-user", [](const std::vector<std::string>& args) {
  const std::string& prefix = args.at(0);
  const bool truncate = args.at(1) == "truncate";
  int touched = 0;
  for (const bool global : {false, true}) {
    const std::string folder = platform::KernelObjectNamespaceFolderForTesting(global);
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name[0] == '.' || !name.starts_with(prefix)) continue;
      const int fd = open((folder + "/" + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) return false;
      bool done;
      if (truncate) {
        done = ftruncate(fd, 0) == 0;
      } else {
        // A magic word stays, so the object still passes for its kind; the rest is a wild address.
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 8 == 7 ? 0x7f : 0xA5 ^ (i & 0x3f));
        done = pwrite(fd, bytes.data() + 4, bytes.size() - 4, 4) == static_cast<ssize_t>(bytes.size() - 4);
      }
      close(fd);
      if (!done) return false;
      ++touched;
    }
    closedir(dir);
  }
  std::cout << "touched " << touched << std::endl;
  return touched > 0;
});

struct Attack {
  const char* kind;    // what the elevated process holds
  const char* prefix;  // which object files the user's process attacks
  const char* how;     // "scribble" or "truncate"
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.kind << " " << attack.how; }

class ScribbledObjects : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
    }
  }
};

TEST_P(ScribbledObjects, TheElevatedProcessEndsWithItsOwnCode) {
  const Attack& attack = GetParam();
  auto holder = testsupport::StartChildBody(/*de_elevated=*/false, kElevatedHolder, {attack.kind});
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(testsupport::ReadLine(*holder), "ready");
  EXPECT_TRUE(testsupport::RunChildBody(/*de_elevated=*/true, kUserScribbler, {attack.prefix, attack.how}, 60000));
  ASSERT_EQ(::write(holder->InputFd(), "go\n", 3), 3);
  holder->CloseInput();
  std::string output;
  ASSERT_TRUE(testsupport::ReadToEnd(*holder, std::chrono::steady_clock::now() + std::chrono::seconds(60), output));
  ASSERT_TRUE(holder->Wait(60000));
  EXPECT_EQ(holder->ExitCode(), 0u) << "a code above 128 is a signal; output: " << output;
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, ScribbledObjects,
    ::testing::Values(Attack{"mutex", "mutex.", "scribble"}, Attack{"mutex", "mutex.", "truncate"},
                      Attack{"semaphore", "sem.", "scribble"}, Attack{"semaphore", "sem.", "truncate"},
                      Attack{"mapping", "map.", "scribble"}, Attack{"mapping", "map.", "truncate"},
                      Attack{"channel", "", "scribble"}, Attack{"channel", "", "truncate"}),
    [](const auto& info) { return std::string(info.param.kind) + "_" + info.param.how; });

}  // namespace
}  // namespace ipc
