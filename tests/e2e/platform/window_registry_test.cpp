#include "platform/window_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace platform {
namespace {

class RecordingHost : public LocalWindowHost {
 public:
  bool Show(HWND, int command) override {
    std::lock_guard lock(mutex);
    shows.push_back(command);
    return true;
  }
  bool SetForeground(HWND) override {
    std::lock_guard lock(mutex);
    ++raised;
    return true;
  }
  bool Post(HWND, std::uint32_t message, std::uint64_t, std::int64_t, bool from_other_process) override {
    std::lock_guard lock(mutex);
    posts.emplace_back(message, from_other_process);
    return true;
  }
  std::mutex mutex;
  std::vector<int> shows;
  int raised = 0;
  std::vector<std::pair<std::uint32_t, bool>> posts;
};

nlohmann::json RunPeer(HWND other, bool de_elevated, int wait_ms) {
  StartOptions options;
  options.command_line = L"\"" + WindowsPathOf(KESTRUN_WINDOW_REGISTRY_PEER) + L"\" kestrun_install " + std::to_wstring(other) +
                         L" " + std::to_wstring(wait_ms);
  options.capture_output = true;
  options.de_elevated = de_elevated;
  auto started = StartProcess(options);
  if (!started.process) return nullptr;
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  started.process->Wait(kWaitInfinite);
  return nlohmann::json::parse(output, nullptr, false);
}

// The host account that plays the sandbox's user, and so the de-elevated start's account.
void PlayUserWith(uid_t uid, gid_t gid) {
  MachineProfile profile = LoadMachineProfile();
  profile.user_uid = uid;
  profile.user_gid = gid;
  ASSERT_TRUE(SaveMachineProfile(profile));
}

WindowEntry Entry(const wchar_t* title, pid_t pid) {
  return WindowEntry{NewWindowHandle(), L"kestrun_install", title, pid, WindowRect{10, 20, 674, 500}, true};
}

TEST(WindowRegistryTest, LiveWindowsAreFoundAndEndedProcessesSwept) {
  StartOptions options;
  options.command_line = L"\"" + WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" exit 0";
  auto ended = StartProcess(options);
  ASSERT_TRUE(ended.process.has_value());
  ASSERT_TRUE(ended.process->Wait(kWaitInfinite));
  const WindowEntry dead = Entry(L"old", ended.process->id());
  ASSERT_TRUE(PublishWindow(dead));
  const WindowEntry live = Entry(L"CorvaneLumora", getpid());
  ASSERT_TRUE(PublishWindow(live));
  // The socket other processes reach the window by is the owner's alone.
  struct stat socket_file {};
  ASSERT_EQ(lstat((KernelObjectFolder() + "/windows/" + std::to_string(getpid()) + ".sock").c_str(), &socket_file), 0);
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  EXPECT_EQ(socket_file.st_mode & 0777, 0600u);

  EXPECT_EQ(FindWindowW(L"kestrun_install"), live.handle);
  EXPECT_EQ(FindWindowW(L"kestrun_install", L"CorvaneLumora"), live.handle);
  EXPECT_EQ(FindWindowW(L"kestrun_install", L"other"), 0u);
  EXPECT_EQ(FindWindowW(L"kestrun_install_sdk"), 0u);
  EXPECT_FALSE(IsWindow(dead.handle));
  EXPECT_FALSE(std::filesystem::exists(KernelObjectFolder() + "/windows/" + std::to_string(dead.handle) + ".json"));
  EXPECT_FALSE(PostMessageW(dead.handle, 0x414, 0, 0));
  EXPECT_EQ(GetLastWindowError(), kErrorInvalidWindowHandle);
  WindowRect rect;
  ASSERT_TRUE(GetWindowRect(live.handle, rect));
  EXPECT_EQ(rect, (WindowRect{10, 20, 674, 500}));

  UnpublishWindow(live.handle);
  EXPECT_FALSE(IsWindow(live.handle));
  EXPECT_FALSE(ShowWindow(live.handle, kSwShow));
  EXPECT_EQ(GetLastWindowError(), kErrorInvalidWindowHandle);
}

// An entry is JSON another process of the user wrote: one whose numbers are no whole numbers inside
// their fields is passed over, never read into a handle, process or rectangle.
TEST(WindowRegistryTest, EntriesWithNumbersOutsideTheirFieldsAreNotTaken) {
  const WindowEntry live = Entry(L"CorvaneLumora", getpid());
  ASSERT_TRUE(PublishWindow(live));
  // The socket other processes reach the window by is the owner's alone.
  struct stat socket_file {};
  ASSERT_EQ(lstat((KernelObjectFolder() + "/windows/" + std::to_string(getpid()) + ".sock").c_str(), &socket_file), 0);
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  EXPECT_EQ(socket_file.st_mode & 0777, 0600u);
  const std::string path = KernelObjectFolder() + "/windows/" + std::to_string(live.handle) + ".json";
  const auto stored = nlohmann::json::parse(ReadHostFile(path).value_or(""), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const auto rewrite = [&](const nlohmann::json& entry) { return static_cast<bool>(std::ofstream(path) << entry.dump()); };
  ASSERT_EQ(FindWindowW(L"kestrun_install"), live.handle);
  const struct {
    const char* key;
    nlohmann::json value;
  } cases[] = {
      {"rect", {1e19, 20, 674, 500}}, {"rect", {10.5, 20, 674, 500}}, {"rect", {10, 20, 674, 4294967296}},
      {"handle", 1e300},              {"handle", -1},                 {"pid", 1e10},
      {"pid", 2.5},                   {"start", -1},                  {"start", 1e30},
  };
  for (const auto& c : cases) {
    nlohmann::json hostile = stored;
    hostile[c.key] = c.value;
    ASSERT_TRUE(rewrite(hostile));
    EXPECT_EQ(FindWindowW(L"kestrun_install"), 0u) << c.key << " " << c.value.dump();
    WindowRect rect;
    EXPECT_FALSE(GetWindowRect(live.handle, rect)) << c.key << " " << c.value.dump();
  }
  ASSERT_TRUE(rewrite(stored));
  EXPECT_EQ(FindWindowW(L"kestrun_install"), live.handle);
  UnpublishWindow(live.handle);
}

// The user's other process, elevated or not, reaches the window; another account does not even
// see it (the registry folder and the sockets belong to the user). This process is elevated: the
// de-elevated process's posts are dropped, as an elevated window drops a lower token's, but those
// the window allows.
TEST(WindowRegistryTest, TheUsersProcessesReachTheWindowAnotherAccountDoesNot) {
  if (geteuid() != 0) GTEST_SKIP() << "starting processes under other accounts needs root";
  PlayUserWith(4242, 4343);
  RecordingHost host;
  SetLocalWindowHost(&host);
  const WindowEntry live = Entry(L"CorvaneLumora", getpid());
  ASSERT_TRUE(PublishWindow(live));
  // The socket other processes reach the window by is the owner's alone.
  struct stat socket_file {};
  ASSERT_EQ(lstat((KernelObjectFolder() + "/windows/" + std::to_string(getpid()) + ".sock").c_str(), &socket_file), 0);
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  EXPECT_EQ(socket_file.st_mode & 0777, 0600u);

  const auto posted = [&] {
    std::lock_guard lock(host.mutex);
    std::vector<std::uint32_t> messages;
    for (const auto& [message, from_other] : host.posts) {
      EXPECT_TRUE(from_other);  // the toolkit takes only what is safe of them
      messages.push_back(message);
    }
    host.posts.clear();
    return messages;
  };
  // Each peer posts WM_USER+20 to the window, 0x410 to it and WM_USER+20 to the handle again.
  const struct {
    bool de_elevated;
    bool allow_0x414;
    bool post_ok;
    std::vector<std::uint32_t> taken;
  } peers[] = {
      {false, false, true, {0x414, 0x410, 0x414}},
      {true, false, false, {}},
      {true, true, true, {0x414, 0x414}},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(std::to_string(peer.de_elevated) + std::to_string(peer.allow_0x414));
    ASSERT_TRUE(ChangeWindowMessageFilterEx(live.handle, 0x414, peer.allow_0x414 ? kMsgFltAllow : kMsgFltDisallow));
    const auto result = RunPeer(live.handle, peer.de_elevated, 10000);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["found"], live.handle);
    EXPECT_EQ(result["rect"], (nlohmann::json{10, 20, 674, 500}));
    EXPECT_EQ(result["post_ok"], peer.post_ok);
    if (!peer.post_ok) {
      EXPECT_EQ(result["post_error"], kErrorAccessDenied);
    }
    EXPECT_EQ(posted(), peer.taken);
  }
  EXPECT_FALSE(ChangeWindowMessageFilterEx(live.handle + (1u << 9), 0x414, kMsgFltAllow));  // another process's
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.shows, (std::vector<int>{kSwShow, kSwShow, kSwShow}));
    EXPECT_EQ(host.raised, 3);
  }

  PlayUserWith(5555, 5555);  // the de-elevated start now runs as an account that is not the user
  const auto stranger = RunPeer(live.handle, true, 200);
  ASSERT_TRUE(stranger.is_object());
  EXPECT_EQ(stranger["found"], 0);
  EXPECT_EQ(stranger["dead_ok"], false);  // a post to the handle it was told
  EXPECT_EQ(stranger["dead_is_window"], false);
  EXPECT_EQ(posted(), std::vector<std::uint32_t>{});
  SetLocalWindowHost(nullptr);
}

}  // namespace
}  // namespace platform
