#include "platform/window_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dir_fd.h"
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

// The user's process with a window whose socket entry leads elsewhere: with an argument, a link to
// that path; without, nothing (the test puts a socket of its own there). Held until its input ends.
const testsupport::ChildBody kMisleadingWindow("misleading-window", [](const std::vector<std::string>& args) {
  const WindowEntry entry{NewWindowHandle(), L"kestrun_probe", L"probe", getpid(), WindowRect{0, 0, 10, 10}, true};
  if (!PublishWindow(entry)) return false;
  const std::string own = KernelObjectFolder() + "/windows/" + std::to_string(getpid()) + ".sock";
  if (::unlink(own.c_str()) != 0) return false;
  if (!args.empty() && ::symlink(args[0].c_str(), own.c_str()) != 0) return false;
  std::cout << entry.handle << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return true;
});

// A listening socket of root's alone at `path`; nothing is accepted from it, so a connection made
// to it stays queued.
UniqueFd RootOnlyListener(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  ::unlink(path.c_str());
  if (!fd || ::fchmod(fd.get(), 0600) != 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return {};
  }
  return fd;
}

// Root asks the user's window to show itself: a socket entry that is a link, or a socket another
// process listens on, gets no connection and no byte; the call fails.
TEST(WindowRegistryTest, RootReachesOnlyTheListenerTheEntryNames) {
  if (geteuid() != 0) GTEST_SKIP() << "starting processes under other accounts needs root";
  PlayUserWith(4242, 4343);
  const std::string root_only = (testsupport::MakeTempDir("root-only") / "server.sock").string();
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to a socket of root's" : "a socket of another process's");
    const UniqueFd target = RootOnlyListener(root_only);
    ASSERT_TRUE(target);
    auto user = testsupport::StartChildBody(true, kMisleadingWindow, link ? std::vector<std::string>{root_only} : std::vector<std::string>{});
    ASSERT_TRUE(user);
    const std::string handle = testsupport::ReadLine(*user);
    ASSERT_FALSE(handle.empty());
    UniqueFd in_its_place;
    if (!link) {
      in_its_place = RootOnlyListener(KernelObjectFolder() + "/windows/" + std::to_string(user->id()) + ".sock");
      ASSERT_TRUE(in_its_place);
    }
    const HWND window = FindWindowW(L"kestrun_probe");
    EXPECT_EQ(std::to_string(window), handle);
    EXPECT_FALSE(ShowWindow(window, kSwShowNormal));
    EXPECT_FALSE(SetForegroundWindow(window));
    // The link is never followed; the other process's socket is left at once, before any byte.
    EXPECT_FALSE(UniqueFd(::accept4(target.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
    if (in_its_place) {
      const UniqueFd accepted(::accept4(in_its_place.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      char byte;
      if (accepted) {
        EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), 0);
      }
    }
    user->CloseInput();
    EXPECT_TRUE(user->Wait(30000));
  }
}

}  // namespace
}  // namespace platform
