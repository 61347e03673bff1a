#include "platform/processes.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/process_by_id.h"
#include "platform/registry.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace platform {
namespace {

const std::wstring kFixture = WindowsPathOf(KESTRUN_FIXTURE_PROGRAM);

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Runs the fixture with the given arguments (already in command-line form) and returns its output.
nlohmann::json RunFixtureJson(const std::wstring& arguments, bool de_elevated = false) {
  StartOptions options;
  options.command_line = L"\"" + kFixture + L"\" " + arguments;
  options.capture_output = true;
  options.de_elevated = de_elevated;
  auto started = StartProcess(options);
  EXPECT_EQ(started.error, 0u);
  if (!started.process) return nullptr;
  const std::string out = ReadAll(started.process->OutputFd());
  EXPECT_TRUE(started.process->Wait(10000));
  EXPECT_EQ(started.process->ExitCode(), 0u);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(SplitCommandLine, FollowsTheWindowsArgumentRules) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  };
  const Case cases[] = {
      {L"prog", {L"prog"}},
      {L"\"C:\\Program Files\\a.exe\" x", {L"C:\\Program Files\\a.exe", L"x"}},
      {L"C:\\dir\\a.exe  one\ttwo ", {L"C:\\dir\\a.exe", L"one", L"two"}},
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p \"a b\" c\"d e\"f", {L"p", L"a b", L"cd ef"}},
      {L"p a\\\\b \\\\server\\share", {L"p", L"a\\\\b", L"\\\\server\\share"}},
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},            // 2n backslashes before a quote: n, quote closes
      {L"p a\\\"b", {L"p", L"a\"b"}},                      // 2n+1: n and a literal quote
      {L"p \"a\\\\\\\"b\"", {L"p", L"a\\\"b"}},            // three backslashes and a quote inside quotes
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},                  // "" inside quotes
      {L"p \"C:\\dir\\\\\"", {L"p", L"C:\\dir\\"}},        // a folder with its trailing backslash
      {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << NarrowUtf8(c.line);
  }
}

TEST(StartProcess, ArgvArrivesExactly) {
  const auto argv = RunFixtureJson(L"argv \"two words\" \"\" a\\\\b\\c \"quote\\\"inside\" \"trail\\\\\" {\\\"k\\\":1}");
  ASSERT_TRUE(argv.is_array());
  const nlohmann::json expected = {"argv", "two words", "", "a\\\\b\\c", "quote\"inside", "trail\\", "{\"k\":1}"};
  EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(argv.begin() + 1, argv.end())), expected);
  EXPECT_EQ(argv[0], NarrowUtf8(kFixture));  // argv[0] is the name as the caller wrote it
}

TEST(StartProcess, ExitCodesAndTimeOut) {
  auto exited = StartProcess({.command_line = L"\"" + kFixture + L"\" exit 42"});
  ASSERT_TRUE(exited.process);
  EXPECT_TRUE(exited.process->Wait(kWaitInfinite));
  EXPECT_EQ(exited.process->ExitCode(), 42u);

  auto sleeping = StartProcess({.command_line = L"\"" + kFixture + L"\" sleep 10000"});
  ASSERT_TRUE(sleeping.process);
  EXPECT_FALSE(sleeping.process->Wait(50));
  EXPECT_EQ(sleeping.process->ExitCode(), kStillActive);
  sleeping.process->Terminate(7);
  EXPECT_EQ(sleeping.process->ExitCode(), 7u);
}

TEST(StartProcess, StartErrorsAreWin32Codes) {
  const auto dir = testsupport::MakeTempDir("start_errors");
  std::ofstream(dir / "text.exe") << "not a program\n";
  std::ofstream(dir / "garbage.exe") << "\x01\x02garbage\n";
  chmod((dir / "garbage.exe").c_str(), 0755);
  const std::wstring folder = WindowsPathOf(dir);
  // The same for a child tied to its starter, which is started another way.
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    const auto error = [&](std::wstring command_line) {
      return StartProcess({.command_line = std::move(command_line), .ends_with_starter = tied}).error;
    };
    EXPECT_EQ(error(L"\"" + folder + L"\\missing.exe\""), kErrorFileNotFound);
    EXPECT_EQ(error(L"Q:\\nodrive.exe"), kErrorPathNotFound);
    EXPECT_EQ(error(L"\\\\server\\share\\setup.exe"), kErrorBadNetPath);
    EXPECT_EQ(error(L"\\\\.\\InfoDriver"), kErrorFileNotFound);
    EXPECT_EQ(error(L"\"" + folder + L"\\text.exe\""), kErrorAccessDenied);
    EXPECT_EQ(error(L"\"" + folder + L"\\garbage.exe\""), kErrorBadExeFormat);
    // A bare name is never looked up on the search path.
    EXPECT_EQ(error(L"true"), kErrorFileNotFound);
  }
}

// A child tied to its starter ends when the starter is killed, whatever account it runs as; until
// then it runs as any other child, with its arguments and exit code.
TEST(StartProcess, AChildTiedToItsStarterEndsWhenTheStarterIsKilled) {
  auto exited = StartProcess({.application = kFixture, .command_line = L"name argv", .capture_output = true,
                              .ends_with_starter = true});
  ASSERT_TRUE(exited.process);
  EXPECT_EQ(nlohmann::json::parse(ReadAll(exited.process->OutputFd())), (nlohmann::json{"name", "argv"}));
  EXPECT_TRUE(exited.process->Wait(10000));
  EXPECT_EQ(exited.process->ExitCode(), 0u);

  std::vector<bool> accounts = {false};
  if (geteuid() == 0) accounts.push_back(true);  // de-elevated: the drop to the user's account keeps the tie
  for (const bool de_elevated : accounts) {
    SCOPED_TRACE(de_elevated);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      auto started = StartProcess({.command_line = L"\"" + kFixture + L"\" sleep 60000", .de_elevated = de_elevated,
                                   .ends_with_starter = true});
      const pid_t child = started.process ? started.process->id() : -1;
      (void)!write(fds[1], &child, sizeof child);
      for (;;) pause();
    }
    close(fds[1]);
    pid_t child = -1;
    const bool got = read(fds[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
    close(fds[0]);
    auto opened = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, child);
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    ASSERT_TRUE(got && child > 0);
    ASSERT_TRUE(opened.handle);
    EXPECT_EQ(opened.handle->Wait(10000), WaitResult::kSignaled);
    opened.handle->Terminate();
  }
}

TEST(StartProcess, ApplicationNameAndWorkingDirectory) {
  const auto dir = testsupport::MakeTempDir("working dir");
  const std::wstring folder = WindowsPathOf(dir);
  StartOptions options{.application = kFixture, .command_line = L"ignored-name argv", .working_directory = folder,
                       .capture_output = true};
  auto started = StartProcess(options);
  ASSERT_TRUE(started.process);
  const auto argv = nlohmann::json::parse(ReadAll(started.process->OutputFd()));
  EXPECT_EQ(argv[0], "ignored-name");
  EXPECT_TRUE(started.process->Wait(10000));
  // A relative program is found from this process's folder, not the child's, with ".exe" added as
  // Windows does when the name has no extension.
  const auto programs = testsupport::MakeTempDir("programs");
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, programs / "tool.exe");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(programs);
  auto relative = StartProcess({.command_line = L"tool exit 3", .working_directory = folder});
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(relative.process);
  EXPECT_TRUE(relative.process->Wait(10000));
  EXPECT_EQ(relative.process->ExitCode(), 3u);
  // A missing working folder fails the start.
  options.working_directory = folder + L"\\absent";
  EXPECT_EQ(StartProcess(options).error, 267u);
}

TEST(StartProcess, DeElevatedStartRunsAsTheSandboxUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  MachineProfile profile;
  profile.user_uid = 4242;
  profile.user_gid = 4343;
  ASSERT_TRUE(SaveMachineProfile(profile));
  EXPECT_EQ(RunFixtureJson(L"uid", /*de_elevated=*/true), (nlohmann::json{{"uid", 4242}, {"gid", 4343}}));
  EXPECT_EQ(RunFixtureJson(L"uid", /*de_elevated=*/false), (nlohmann::json{{"uid", 0}, {"gid", 0}}));
}

void SetText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, KEY_WRITE, &handle, nullptr), kErrorSuccess);
  const std::string bytes = WideToUtf16LeBytes(text + L'\0');
  EXPECT_EQ(RegSetValueExW(handle, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            kErrorSuccess);
  RegCloseKey(handle);
}

std::wstring GetText(HKEY root, const std::wstring& key, const wchar_t* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != kErrorSuccess) return L"absent";
  std::string buffer(512, '\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  const LSTATUS status = RegQueryValueExW(handle, name, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(handle);
  if (status != kErrorSuccess) return L"absent";
  std::wstring text = Utf16LeBytesToWide(buffer.substr(0, size));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// The elevated parent (root) and its de-elevated child (another host account) are one Windows user:
// the same name, profile folders and HKCU; the child reads HKLM but may not write it.
TEST(StartProcess, DeElevatedChildIsTheSameWindowsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  MachineProfile profile;
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  ASSERT_TRUE(SaveMachineProfile(profile));
  const std::wstring key = L"Software\\Kestrun Test";
  SetText(HKEY_CURRENT_USER, key, L"Value", L"user value");
  SetText(HKEY_LOCAL_MACHINE, key, L"Value", L"machine value");
  EXPECT_EQ(SandboxUser().name, L"Alice");
  const auto folder = [](KnownFolder f) { return NarrowUtf8(GetKnownFolder(f)); };

  const auto child = RunFixtureJson(L"user \"" + key + L"\"", /*de_elevated=*/true);
  ASSERT_TRUE(child.is_object()) << child;
  EXPECT_EQ(child["uid"], 65534);
  EXPECT_EQ(child["name"], "Alice");
  EXPECT_EQ(child["elevated"], false);
  EXPECT_EQ(child["profile"], folder(KnownFolder::Profile));
  EXPECT_EQ(child["profile"], "C:\\Users\\Alice");
  EXPECT_EQ(child["local_app_data"], folder(KnownFolder::LocalAppData));
  EXPECT_EQ(child["temp"], folder(KnownFolder::Temp));
  EXPECT_EQ(child["desktop"], folder(KnownFolder::Desktop));
  EXPECT_EQ(child["hkcu"], "user value");
  EXPECT_EQ(child["hklm"], "machine value");
  EXPECT_EQ(child["hkcu_write"], 0);
  EXPECT_EQ(child["hklm_write"], 5);
  EXPECT_EQ(GetText(HKEY_CURRENT_USER, key, L"Child"), L"from child");
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, key, L"Child"), L"absent");

  // The user's folders and hive belong to its account; the machine's stay root's.
  struct stat st {};
  ASSERT_EQ(stat(HostPath(GetKnownFolder(KnownFolder::Temp)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(stat(HostPath(GetKnownFolder(KnownFolder::ProgramFiles)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The same child started without de-elevation is the elevated side of the same user.
TEST(StartProcess, ChildStartedAsRootIsElevatedAndWritesHklm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto child = RunFixtureJson(L"user \"Software\\Kestrun Test\"");
  ASSERT_TRUE(child.is_object()) << child;
  EXPECT_EQ(child["elevated"], true);
  EXPECT_EQ(child["name"], NarrowUtf8(SandboxUser().name));
  EXPECT_EQ(child["hklm_write"], 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, L"Software\\Kestrun Test", L"Child"), L"from child");
}

// A de-elevated child gets its standard streams and nothing else of the elevated parent's: not its
// sockets, pipes or files, whether they were opened close-on-exec or not.
TEST(StartProcess, ADeElevatedChildHoldsOnlyItsStandardStreams) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const std::filesystem::path secret = testsupport::MakeTempDir("descriptors") / "secret";
  std::ofstream(secret) << "root's";
  const int file = open(secret.c_str(), O_RDONLY);
  const int kept = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_TRUE(tcp >= 0 && file >= 0 && kept >= 0);
  for (const bool input_pipe : {false, true}) {
    SCOPED_TRACE(input_pipe ? "standard input from a pipe" : "standard input from /dev/null");
    StartOptions options;
    options.command_line = L"\"" + kFixture + L"\" fds";
    options.capture_output = true;
    options.input_pipe = input_pipe;
    options.null_input = !input_pipe;
    options.de_elevated = true;
    auto started = StartProcess(options);
    ASSERT_TRUE(started.process) << started.error;
    const auto fds = nlohmann::json::parse(ReadAll(started.process->OutputFd()), nullptr, false);
    EXPECT_TRUE(started.process->Wait(10000));
    ASSERT_TRUE(fds.is_object()) << fds;
    std::vector<std::string> numbers;
    for (const auto& [number, target] : fds.items()) numbers.push_back(number);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << fds;
  }
  for (const int fd : {pair[0], pair[1], tcp, file, kept, pipe_ends[0], pipe_ends[1]}) close(fd);
}

// A de-elevated child gets the user's environment, not the administrator's (its secrets, agent
// socket, home), and standard streams that are /dev/null or the caller's pipes, never the files the
// administrator's streams are open on.
TEST(StartProcess, ADeElevatedChildGetsTheUsersEnvironmentAndNoStreamOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  const auto dir = testsupport::MakeTempDir("environment");
  chmod(dir.c_str(), 0777);
  const std::filesystem::path root_only = testsupport::MakeTempDir("root-only");
  chmod(root_only.c_str(), 0700);
  const std::filesystem::path root_out = root_only / "installer.out";
  const int out = open(root_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  struct Variable {
    const char* name;
    const char* value;
  };
  const Variable roots[] = {{"KESTRUN_ADMIN_SECRET", "hunter2"}, {"SSH_AUTH_SOCK", "/root/agent.sock"},
                            {"HOME", "/root"}, {"PATH", "/root/bin:/usr/bin"}, {"LD_PRELOAD", "/root/x.so"},
                            {"DISPLAY", ":7"}, {"LANG", "pt_BR.UTF-8"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const Variable& v : roots) {
    const char* old = getenv(v.name);
    saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(v.name, v.value, 1);
  }
  testsupport::UseSettings({});
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "output captured" : "output not asked for");
    const std::filesystem::path report = dir / (capture ? "captured.json" : "plain.json");
    StartOptions options;
    options.argv = {kFixture, L"environment", WidenUtf8(report.string())};
    options.capture_output = capture;
    options.de_elevated = true;
    // This process's output and error go to a file of root's while the child starts.
    dup2(out, 1);
    dup2(out, 2);
    auto started = StartProcess(options);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    ASSERT_TRUE(started.process) << started.error;
    EXPECT_TRUE(started.process->Wait(10000));
    std::ifstream in(report);
    const auto seen = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << report;
    const nlohmann::json& env = seen["env"];
    std::vector<std::string> names;
    for (const auto& [name, value] : env.items()) names.push_back(name);
    const std::vector<std::string> expected = {"DISPLAY", "HOME", "KESTRUN_LIMITED_TOKEN", "KESTRUN_ROOT", "KESTRUN_SETTINGS",
                                               "LANG", "LOGNAME", "PATH", "SHELL", "USER"};
    for (const std::string& name : names) {
      EXPECT_TRUE(std::find(expected.begin(), expected.end(), name) != expected.end() || name.ends_with("SAN_OPTIONS"))
          << "root's " << name << " reached the child";
    }
    EXPECT_EQ(env.value("USER", ""), "nobody");  // the account of uid 65534
    EXPECT_EQ(env.value("LOGNAME", ""), "nobody");
    EXPECT_EQ(env.value("HOME", ""), "/nonexistent");
    EXPECT_EQ(env.value("PATH", ""), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(env.value("KESTRUN_ROOT", ""), testsupport::SandboxRoot().string());
    EXPECT_EQ(env.value("DISPLAY", ""), ":7");
    EXPECT_EQ(env.value("LANG", ""), "pt_BR.UTF-8");
    const nlohmann::json& fds = seen["fds"];
    EXPECT_EQ(fds.value("0", ""), "/dev/null") << fds;
    for (const char* fd : {"1", "2"}) {
      const std::string target = fds.value(fd, "");
      EXPECT_EQ(capture ? target.substr(0, 5) : target, capture ? "pipe:" : "/dev/null") << fds;
    }
  }
  close(saved_out);
  close(saved_err);
  close(out);
  struct stat st {};
  ASSERT_EQ(stat(root_out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

// A de-elevated child takes nothing of the elevated starter's session. The starter runs, as from an
// administrator's shell, in a session whose controlling terminal is a pseudo-terminal, with signals
// ignored and blocked, umask 0 and a working folder of root's. The child of the user's has a session
// and process group of its own, no terminal (so it can push nothing into the administrator's), only
// its standard streams, default signals, no capability, no_new_privs, umask 022, "/" and a keyring of
// its own. A child started as root, the control, still shares the starter's session and terminal.
TEST(StartProcess, ADeElevatedChildTakesNothingOfItsStartersSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  const auto dir = testsupport::MakeTempDir("inherited");
  chmod(dir.c_str(), 0777);
  const auto root_only = testsupport::MakeTempDir("roots-folder");
  chmod(root_only.c_str(), 0711);
  const std::filesystem::path starter_report = dir / "starter.json";
  ASSERT_TRUE(testsupport::RunInChild(/*de_elevated=*/false, [&] {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    int terminal = -1;
    if (setsid() < 0 || !name || (terminal = open(name, O_RDWR)) < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return false;
    signal(SIGINT, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    umask(0);
    if (chdir(root_only.c_str()) != 0) return false;
    for (const bool de_elevated : {true, false}) {
      const std::filesystem::path report = dir / (de_elevated ? "user.json" : "root.json");
      auto started = StartProcess({.argv = {kFixture, L"inherited", WidenUtf8(report.string())}, .de_elevated = de_elevated});
      if (!started.process || !started.process->Wait(10000)) return false;
    }
    std::ofstream(starter_report) << nlohmann::json{
        {"sid", getsid(0)}, {"keyring", syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0)}}.dump();
    return true;
  }));
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
  };
  const auto starter_seen = read(starter_report);
  const auto user = read(dir / "user.json");
  const auto root = read(dir / "root.json");
  ASSERT_TRUE(starter_seen.is_object() && user.is_object() && root.is_object());

  EXPECT_EQ(root["sid"], starter_seen["sid"]) << "the control: a child of root's shares the session";
  EXPECT_NE(root["tty"], 0) << root;
  EXPECT_NE(user["sid"], starter_seen["sid"]) << user;
  EXPECT_EQ(user["pgid"], user["sid"]) << "a session leader: its own process group";
  EXPECT_EQ(user["tty"], 0) << user;
  EXPECT_EQ(user["dev_tty"], ENXIO) << "no controlling terminal to open or push input into";
  EXPECT_NE(user["keyring"], starter_seen["keyring"]);
  EXPECT_EQ(user["cwd"], "/");
  std::vector<std::string> fds;
  for (const auto& [number, target] : user["fds"].items()) fds.push_back(number);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << user["fds"];
  // Of the signals ignored only SIGPIPE, which the fixture ignores itself.
  const nlohmann::json expected_status = {{"SigIgn", "0000000000001000"}, {"SigBlk", "0000000000000000"},
                                          {"CapInh", "0000000000000000"}, {"CapPrm", "0000000000000000"},
                                          {"CapEff", "0000000000000000"}, {"CapBnd", "0000000000000000"},
                                          {"CapAmb", "0000000000000000"}, {"NoNewPrivs", "1"},
                                          {"Umask", "0022"}};
  EXPECT_EQ(user["status"], expected_status);
}

// A process with root's rights runs as root only a program whose file and folders root alone can
// change, and runs the very file it checked; any other start is refused with "access denied" and a
// reason, and a de-elevated start of the same program goes ahead as the user.
TEST(StartProcess, RootRunsOnlyAProgramRootAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  const auto root_dir = testsupport::MakeTempDir("roots-programs");
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, root_dir / "tool.exe");
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> plant;
  };
  const Case refused[] = {
      {"in a folder others may write",
       [] {
         const auto d = testsupport::MakeTempDir("shared-programs");
         chmod(d.c_str(), 0777);
         std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, d / "tool.exe");
         return d / "tool.exe";
       }},
      {"in a folder of the user's",
       [] {
         const auto d = testsupport::MakeTempDir("users-programs");
         EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
         std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, d / "tool.exe");
         return d / "tool.exe";
       }},
      {"a file of the user's",
       [] {
         const auto d = testsupport::MakeTempDir("users-file");
         std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, d / "tool.exe");
         EXPECT_EQ(chown((d / "tool.exe").c_str(), 65534, 65534), 0);
         return d / "tool.exe";
       }},
      {"a file others may write",
       [] {
         const auto d = testsupport::MakeTempDir("writable-file");
         std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, d / "tool.exe");
         chmod((d / "tool.exe").c_str(), 0777);
         return d / "tool.exe";
       }},
      {"a link to root's program",
       [&root_dir] {
         const auto d = testsupport::MakeTempDir("linked");
         std::filesystem::create_symlink(root_dir / "tool.exe", d / "tool.exe");
         return d / "tool.exe";
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::wstring program = WindowsPathOf(c.plant());
    for (const bool tied : {false, true}) {
      const auto started = StartProcess({.command_line = L"\"" + program + L"\" exit 0", .ends_with_starter = tied});
      EXPECT_FALSE(started.process);
      EXPECT_EQ(started.error, kErrorAccessDenied);
      EXPECT_NE(started.refused.find("not started with root's rights"), std::string::npos) << started.refused;
    }
    auto as_user = StartProcess({.command_line = L"\"" + program + L"\" uid", .de_elevated = true, .capture_output = true});
    ASSERT_TRUE(as_user.process) << as_user.error;
    EXPECT_EQ(nlohmann::json::parse(ReadAll(as_user.process->OutputFd()), nullptr, false)["uid"], 65534);
  }
  // A descriptor the caller checked must be the file at the path.
  const int other = open(KESTRUN_FIXTURE_PROGRAM, O_RDONLY | O_CLOEXEC);
  const auto mismatched = StartProcess({.command_line = L"\"" + WindowsPathOf(root_dir / "tool.exe") + L"\" exit 0",
                                        .program_fd = other});
  close(other);
  EXPECT_EQ(mismatched.error, kErrorAccessDenied);
  EXPECT_NE(mismatched.refused.find("not the file its caller checked"), std::string::npos) << mismatched.refused;
  // Root's own program in root's folders runs as root.
  EXPECT_EQ(RunFixtureJson(L"uid"), (nlohmann::json{{"uid", 0}, {"gid", 0}}));
}

TEST(FindProcessesByName, MatchesTheWholeExecutableNameIgnoringCase) {
  const auto dir = testsupport::MakeTempDir("find");
  const auto copy = dir / "KestrunLongFixtureName.exe";  // longer than the 15 characters of comm
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, copy);
  auto started = StartProcess({.command_line = L"\"" + WindowsPathOf(copy) + L"\" sleep 10000"});
  ASSERT_TRUE(started.process);
  // The same program running for another sandbox is another machine's process.
  const std::string other_root = "KESTRUN_ROOT=" + (dir / "other-machine").string();
  const std::string program = copy.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("sleep"), const_cast<char*>("10000"), nullptr};
  char* envp[] = {const_cast<char*>(other_root.c_str()), nullptr};
  pid_t other = 0;
  ASSERT_EQ(posix_spawn(&other, program.c_str(), nullptr, nullptr, argv, envp), 0);
  const auto found = FindProcessesByName(L"kestrunlongfixturename.EXE");
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(found, std::vector<pid_t>{started.process->id()});
  EXPECT_TRUE(FindProcessesByName(L"KestrunLongFix").empty());
  started.process->Terminate(1);
  EXPECT_TRUE(FindProcessesByName(L"KestrunLongFixtureName.exe").empty());
}

TEST(ShellOpen, WebLinksReachTheOpenerIntactAsTheUser) {
  const bool root = geteuid() == 0;
  if (root) {
    MachineProfile profile;
    profile.user_uid = 4242;
    profile.user_gid = 4343;
    ASSERT_TRUE(SaveMachineProfile(profile));
  }
  // The opener in a folder of root's (run as root when not elevated by the setting), its record where
  // the user may write.
  const auto dir = testsupport::MakeTempDir("opener");
  const auto calls_dir = testsupport::MakeTempDir("opener-calls");
  chmod(calls_dir.c_str(), 0777);
  const auto opener = dir / "opener";
  const auto calls = calls_dir / "calls.jsonl";
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, opener);
  std::ofstream(opener.string() + ".fixture.json") << nlohmann::json{{"record", calls.string()}}.dump();
  const std::wstring urls[] = {L"https://example.test/a b?q=\"x\"&r=1#f", L"http://127.0.0.1:8080/", L"HTTPS://Example.Test/Path"};
  for (const bool elevated : {true, false}) {
    testsupport::UseSettings({{"platform", {{"url_opener", opener.string()}}}, {"processes", {{"elevated", elevated}}}});
    std::filesystem::remove(calls);
    for (const auto& url : urls) {
      auto started = ShellOpen(url, L"", L"");
      ASSERT_TRUE(started.process) << started.error;
      EXPECT_TRUE(started.process->Wait(10000));
    }
    std::ifstream in(calls);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), std::size(urls));
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], (nlohmann::json{opener.string(), NarrowUtf8(urls[i])}));
    }
    struct stat st {};
    ASSERT_EQ(stat(calls.c_str(), &st), 0);
    // Elevated, the browser opens as the signed-in user, never as the administrator.
    if (root) {
      EXPECT_EQ(st.st_uid, elevated ? 4242u : 0u);
    }
  }
  std::filesystem::remove(calls);
  for (const wchar_t* other : {L"file:///etc/passwd", L"javascript:alert(1)", L"kestrun://open", L"ftp://host/x", L"mailto:a@b"}) {
    const auto started = ShellOpen(other, L"", L"");
    EXPECT_FALSE(started.process) << NarrowUtf8(other);
    EXPECT_EQ(started.error, kErrorNoAssociation) << NarrowUtf8(other);
  }
  EXPECT_FALSE(std::filesystem::exists(calls));
  testsupport::UseSettings({});
}

TEST(IsElevated, FollowsTheEffectiveUidUnlessOverridden) {
  EXPECT_EQ(IsElevated(), geteuid() == 0);
  testsupport::UseSettings({{"processes", {{"elevated", geteuid() != 0}}}});
  EXPECT_EQ(IsElevated(), geteuid() != 0);
}

}  // namespace
}  // namespace platform
