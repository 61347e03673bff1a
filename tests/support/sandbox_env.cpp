/*
 * Gives each test process its own temporary root folder, published in KESTRUN_ROOT, and a settings
 * file published in KESTRUN_SETTINGS. It runs test code in child processes in two ways. A forked
 * child calls a std::function and may switch to the sandbox user's ids. A child body instead
 * starts this program again with a flag and a registered name. CreateSandbox, IsChildBodyRun and
 * RunChildBodyHere read that flag from /proc/self/cmdline, so the new run reuses the parent's root
 * rather than making its own. Output of a child body is read through deadline-bound polls.
 */
#include "sandbox_env.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/drives.h"
#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/user_hive_broker.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr char kChildBodyFlag[] = "--kestrun-child-body";

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

// A function-local static, so the map exists at its first use even when a ChildBody is built
// during another file's static initialisation.
std::map<std::string, ChildBody::Body>& ChildBodies() {
  static std::map<std::string, ChildBody::Body> bodies;
  return bodies;
}

// This process's arguments as the kernel keeps them: the sandbox is made by a static initialiser,
// before main sees them.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // The kernel ends each argument with a NUL, so splitting on '\0' gives argv in order.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

int ThreadsOfThisProcess() {
  int threads = 0;
  std::error_code ec;
  // An error stops the count where it stands, even at 0. Any count but 1 makes StartInChild
  // refuse.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  return threads;
}

// Whether `fd` has something to read, or its end, before `deadline`.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd input{fd, POLLIN, 0};
    // Once the deadline has passed, poll is skipped and the result is false. An interrupted poll
    // is retried with the time that is left.
    const int ready = left > 0 ? poll(&input, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

// Called once by the test main.
void CreateSandbox() {
  const auto args = OwnArguments();
  // These runs must not make a root of their own. Without an inherited KESTRUN_ROOT they abort.
  if (IsChildBodyRun() || (args.size() == 2 && args[1] == platform::user_hive::kServeArgument)) {
    // A child body works in its test's sandbox, under its settings; so does the helper that serves
    // the user's hive (user_hive_broker.h), of the process that started it.
    const char* root = getenv("KESTRUN_ROOT");
    if (!root) abort();
    Root() = root;
    return;
  }
  // mkdtemp fills the Xs of `pattern` in place, and `made` points into it.
  char pattern[] = "/tmp/kestrun-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) abort();
  Root() = made;
  // Children inherit the variable. An inherited KESTRUN_SETTINGS is dropped so that only a test's
  // UseSettings supplies one.
  setenv("KESTRUN_ROOT", made, 1);
  unsetenv("KESTRUN_SETTINGS");
  platform::ReloadSettingsForTesting();
}

void RemoveSandbox() {
  // A child body shares its parent's root, so only the run that made the root removes it.
  if (getenv("KESTRUN_KEEP_SANDBOX") || IsChildBodyRun()) return;
  std::error_code ec;
  std::filesystem::remove_all(platform::KernelObjectFolder(), ec);  // named objects of this sandbox
  std::filesystem::remove_all(Root(), ec);
}

std::filesystem::path SandboxRoot() { return Root(); }

void UseSettings(const nlohmann::json& settings) {
  const auto path = Root() / "settings.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the reload reads it.
  std::ofstream(path) << settings.dump(2);
  setenv("KESTRUN_SETTINGS", path.c_str(), 1);
  platform::ReloadSettingsForTesting();
}

void AddDrives(std::wstring_view letters) {
  auto drives = platform::LoadDriveTable();
  for (const wchar_t letter : letters) {
    platform::DriveInfo drive;
    drive.letter = letter;
    // The cast keeps the low byte of the letter: L'E' gives "drives/E".
    drive.host = std::string("drives/") + static_cast<char>(letter);
    drive.fixed = false;
    drives.push_back(drive);
  }
  platform::SaveDriveTableForTesting(drives);
}

bool UseSeparateSandboxUser() {
  // Only the user fields change. The rest of the loaded profile is saved as it was.
  platform::MachineProfile profile = platform::LoadMachineProfile();
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  return platform::SaveMachineProfile(profile);
}

bool RunInChild(bool de_elevated, const std::function<bool()>& body) { return WaitForChild(StartInChild(de_elevated, body)); }

pid_t StartInChild(bool de_elevated, const std::function<bool()>& body) {
  // Precondition: this thread must be the only one.
  if (const int threads = ThreadsOfThisProcess(); threads != 1) {
    std::fprintf(stderr,
                 "StartInChild: %d threads run in this process, and a fork could leave the child waiting for a lock one "
                 "of them held: run the code as a testsupport::ChildBody\n",
                 threads);
    return -1;
  }
  // Looked up before the fork, so after it the child only sets the environment, changes ids and
  // runs `body`.
  const platform::SandboxUserAccount user = platform::SandboxUser();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (de_elevated) {
    setenv("KESTRUN_LIMITED_TOKEN", "1", 1);
    // Groups, then gid, then uid: once the uid is no longer root the other two calls would fail.
    // Exit code 2 makes WaitForChild report false.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(2);
  }
  // _exit skips the atexit handlers and static destructors the child inherited from the test
  // process.
  _exit(body() ? 0 : 1);
}

bool WaitForChild(pid_t child) {
  int status = 0;
  // `child > 0` turns a failed start (-1) into false. A child ended by a signal is false too.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildBody::ChildBody(std::string name, Body body) : name_(std::move(name)) {
  // emplace refuses a duplicate key, and such a program aborts.
  if (!ChildBodies().emplace(name_, std::move(body)).second) abort();  // a name given twice
}

std::optional<platform::Process> StartChildBody(bool de_elevated, const ChildBody& body,
                                                const std::vector<std::string>& args, int standard_input) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  platform::StartOptions options;
  options.application = platform::WindowsPathOf(self);
  // The argv is exe, flag, name, then `args`. With args {"x"}, IsChildBodyRun sees the flag at
  // [1], and RunChildBodyHere finds the name at [2] and passes {"x"}.
  options.argv = {options.application, platform::WidenUtf8(kChildBodyFlag), platform::WidenUtf8(body.name())};
  for (const auto& arg : args) options.argv.push_back(platform::WidenUtf8(arg));
  options.de_elevated = de_elevated;
  options.capture_output = true;
  options.input_pipe = standard_input < 0;
  options.standard_input = standard_input;
  return std::move(platform::StartProcess(options).process);
}

bool RunChildBody(bool de_elevated, const ChildBody& body, const std::vector<std::string>& args, unsigned timeout_ms) {
  auto child = StartChildBody(de_elevated, body, args);
  if (!child) return false;
  // Closing the pipe lets a body that reads its input see the end.
  child->CloseInput();
  std::string output;
  const bool ended = ReadToEnd(*child, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), output);
  // Output is printed even after a timeout, ahead of the message.
  std::printf("%s", output.c_str());
  if (!ended) {
    std::printf("child body %s did not end within %u ms\n", body.name().c_str(), timeout_ms);
    child->Terminate(1);
    return false;
  }
  // The end of the output does not mean the process has exited, so it is waited for before its
  // code is read.
  return child->Wait(platform::kWaitInfinite) && child->ExitCode() == 0;
}

bool ReadToEnd(platform::Process& child, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buffer[4096];
  while (WaitReadable(child.OutputFd(), deadline)) {
    const ssize_t n = read(child.OutputFd(), buffer, sizeof buffer);
    // Zero means the end of the output; an error ends the read the same way.
    if (n <= 0) return true;
    output.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

std::string ReadLine(platform::Process& child, unsigned timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  // One byte at a time, so nothing after the line feed is taken from the pipe and later reads
  // still get it. A partial line at a timeout or at the end is dropped.
  for (char c = 0; WaitReadable(child.OutputFd(), deadline) && read(child.OutputFd(), &c, 1) == 1;) {
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

bool IsChildBodyRun() {
  // Computed once from /proc/self/cmdline, so it works before main runs, as CreateSandbox needs.
  static const bool child = [] {
    const auto args = OwnArguments();
    return args.size() >= 3 && args[1] == kChildBodyFlag;
  }();
  return child;
}

int RunChildBodyHere(int argc, char** argv) {
  // A missing or unknown name gives exit code 2, apart from a body's false (1).
  const auto body = argc >= 3 ? ChildBodies().find(argv[2]) : ChildBodies().end();
  if (body == ChildBodies().end()) {
    std::fprintf(stderr, "no child body %s in this program\n", argc >= 3 ? argv[2] : "");
    return 2;
  }
  try {
    return body->second(std::vector<std::string>(argv + 3, argv + argc)) ? 0 : 1;
  } catch (const std::exception& e) {
    // Written to standard output, which the parent captures, before exit code 1.
    std::printf("child body %s: %s\n", argv[2], e.what());
    return 1;
  }
}

std::filesystem::path MakeTempDir(const std::string& name) {
  const auto dir = Root() / "tmp" / name;
  std::error_code ec;
  // Earlier contents of the same name are removed, so repeated calls give an empty folder.
  // create_directories throws when it fails.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testsupport
