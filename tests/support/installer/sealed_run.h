// The installer program run as a real process for the end-to-end tests: a sealed channel copy
// against the devserver and the report receiver on loopback, in the test's sandbox root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/install_config.h"
#include "app/multi_inst.h"
#include "base/text.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "platform/broken_pipe_spawn_posix.h"
#include "platform/kernel_objects.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/sandbox_env.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"

extern char** environ;

namespace installer::testing {


namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
// How long a test lets a whole run of the installer go before it takes it for hung: a guard, not a
// measure; a whole install of every component under the sanitizers took over a minute on two busy
// cores.
inline constexpr std::chrono::seconds kWholeRunGuard{240};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::vector<json> JsonLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

// The installer's log: runs in one sandbox append to one file. Running installers make and remove
// files meanwhile: a walk that loses a folder under it starts again.
inline std::string WholeLog() {
  for (int walk = 0;; ++walk) {
    try {
      for (const auto& entry : fs::recursive_directory_iterator(testsupport::SandboxRoot())) {
        if (entry.path().filename() == "kestrun_install.log") return ReadText(entry.path());
      }
      return {};
    } catch (const fs::filesystem_error&) {
      if (walk == 20) throw;
    }
  }
}

// The log of the installer's latest run.
inline std::string LastRunLog() {
  const std::string log = WholeLog();
  const auto start = log.rfind("log start");
  return start == std::string::npos ? log : log.substr(start);
}

// Where a parent installer keeps a newer installer with this digest: an elevated one in the
// administrator's temporary folder, a de-elevated one in the user's.
inline fs::path NewerInstallerFolder(const std::string& md5, bool elevated = true) {
  const std::wstring root = elevated ? app::GetTrustedTempSubfolder(app::TempFolderId::kRoot)
                                     : app::GetTempSubfolder(app::TempFolderId::kRoot);
  return platform::HostPath(root + L"install_update\\" + base::Utf8ToWide(md5));
}

// The part of the shared log written by the run that logged `marker`: from its "log start" to the
// next one (runs that overlap, a parent and the newer installer it started, interleave there).
inline std::string RunLogWith(const std::string& marker) {
  const std::string all = WholeLog();
  const auto at = all.find(marker);
  if (at == std::string::npos) return {};
  const auto start = all.rfind("log start", at);
  const auto next = all.find("log start", at);
  return all.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// The process id of the line that holds `marker` ("[time] [thread.pid][function]: ..."); empty
// when no line does.
inline std::string PidOfLine(const std::string& log, const std::string& marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto line = log.rfind('\n', at) + 1;
  const auto dot = log.find('.', log.find("] [", line) + 3);
  return log.substr(dot + 1, log.find(']', dot) - dot - 1);
}

// Whether the process with this id logged its end.
inline bool RunEnded(const std::string& log, const std::string& pid) {
  return !pid.empty() && log.find("." + pid + "] log end") != std::string::npos;
}

// The "[report] installer_stage:" lines of a log.
inline std::vector<std::string> StageLines(const std::string& log) {
  std::vector<std::string> stages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[report] installer_stage:") != std::string::npos) stages.push_back(line);
  }
  return stages;
}

// One run of a program as a child process: elevated like this process, its standard error kept in a
// file, or de-elevated through the platform's start (the sandbox user with the limited token).
class ChildRun {
 public:
  ChildRun(const fs::path& program, std::vector<std::string> args, const fs::path& stderr_file,
           bool de_elevated = false) {
    if (de_elevated) {
      platform::StartOptions options;
      options.application = platform::WindowsPathOf(program);
      options.argv.push_back(options.application);
      for (const auto& arg : args) options.argv.push_back(platform::WidenUtf8(arg));
      options.de_elevated = true;
      auto started = platform::StartProcess(options);
      if (started.process) {
        pid_ = started.process->id();
        process_ = std::move(started.process);
      }
      return;
    }
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const platform::BrokenPipeDefaultAttributes attributes;
    if (posix_spawn(&pid_, argv[0], &actions, attributes.get(), argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildRun() { Kill(); }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    RecordPeak();
    if (process_) {
      if (!process_->Wait(0)) return true;
      code_ = static_cast<int>(process_->ExitCode());
    } else {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    exited_ = true;
    return false;
  }
  // The most memory the program held at once (KiB) as Running saw it. Read from the program's own
  // memory (its high-water mark), not from its resource usage: that counts the memory of the
  // process that started it too.
  long peak_kib() const { return peak_kib_; }
  // Calls `poll` every few milliseconds until the program ends (at most `limit`); its exit code,
  // -1 when it did not exit normally or was still running at the limit (then it is killed).
  int Wait(const std::function<void()>& poll = {}, std::chrono::seconds limit = kWholeRunGuard) {
    const auto deadline = Clock::now() + limit;
    while (Running() && Clock::now() < deadline) {
      if (poll) poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Running()) Kill();
    return code_;
  }
  void Signal(int signal) {
    if (pid_ > 0 && !exited_) kill(pid_, signal);
  }
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    if (process_) {
      process_->Terminate(128 + SIGKILL);
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    exited_ = true;
  }

 private:
  void RecordPeak() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak_kib_ = std::max(peak_kib_, std::atol(line.c_str() + 6));
    }
  }

  pid_t pid_ = 0;
  std::optional<platform::Process> process_;  // a de-elevated run, reaped by the platform
  bool exited_ = false;
  int code_ = -1;
  long peak_kib_ = 0;
};

inline json SilentChannel(int pullup_type = 0) {
  return {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 2}, {"pullup_type", pullup_type}};
}

class InstallerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("installer-e2e");
    components_ = dir_ / "server" / "components";
    fs::create_directories(components_);
    for (const auto& entry : fs::directory_iterator(KESTRUN_FIXTURE_CHANNEL)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), components_ / entry.path().filename());
    }
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = dir_ / "server", .tls = true});
    ASSERT_TRUE(server_->ok());
    devserver::MountApiEndpoints(*server_, dir_ / "server", {});
    keys_ = devserver::GenerateRsaKeyPair(1024);
    ASSERT_FALSE(keys_.private_pem.empty());
    receiver_ = std::make_unique<devserver::ReportReceiver>(keys_.private_pem);
    const std::uint16_t report_port = receiver_->Start();
    ASSERT_NE(report_port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    settings_ = {{"net", {{"production_host", host}, {"test_host", host}, {"ca_bundle", KESTRUN_CA_BUNDLE}}},
                 {"report", {{"host", "127.0.0.1"}, {"port", report_port}, {"rsa_public_key", keys_.public_pem}}},
                 // The virtualization state is recorded at once, so a failed run's removal of the
                 // product root comes after it.
                 {"sysinfo", {{"detection_delay_ms", 0}}},
                 // The pause between the two hives' "Version" and the one between a component's
                 // download attempts; a test of each keeps the product's.
                 {"app", {{"main_version_retry_ms", 20}}},
                 {"engine", {{"download_retry_pause_ms", 100}}}};
    testsupport::UseSettings(settings_);
  }

  void TearDown() override {
    if (receiver_) receiver_->Stop();
  }

  // The back end again with an API script, on a port of its own.
  void UseApiScript(const json& script) {
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = dir_ / "server", .tls = true});
    ASSERT_TRUE(server_->ok());
    devserver::MountApiEndpoints(*server_, dir_ / "server", devserver::ParseApiScript(script));
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    settings_["net"]["production_host"] = host;
    settings_["net"]["test_host"] = host;
    testsupport::UseSettings(settings_);
  }

  // The values of one key in the report server's events of one name, in arrival order.
  std::vector<std::string> Reported(const std::string& event, const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& e : receiver_->Events()) {
      if (e.event_code == event && e.params.count(key)) values.push_back(e.params.at(key));
    }
    return values;
  }

  // A sealed installer copy for the channel.
  fs::path Seal(const json& channel) {
    std::ofstream(dir_ / "channel.json") << channel.dump();
    const fs::path sealed = dir_ / "KestrunInstaller.exe";
    const std::string seal = std::string(KESTRUN_SEAL_PATH) + " " + KESTRUN_INSTALLER_PATH + " " +
                             (dir_ / "channel.json").string() + " " + sealed.string() + " > /dev/null";
    return std::system(seal.c_str()) == 0 ? sealed : fs::path();
  }

  // A copy carrying `channel` whatever it holds, as a hostile copy would: the seal tool refuses a
  // configuration the installer would not use.
  fs::path SealUnchecked(const json& channel) {
    const fs::path sealed = dir_ / "KestrunInstaller.exe";
    fs::copy_file(KESTRUN_INSTALLER_PATH, sealed, fs::copy_options::overwrite_existing);
    std::ofstream(sealed, std::ios::binary | std::ios::app) << app::BuildAppendedBlock(channel.dump());
    return sealed;
  }

  std::unique_ptr<ChildRun> StartInstaller(const json& channel, std::vector<std::string> args = {},
                                           bool de_elevated = false) {
    const fs::path sealed = Seal(channel);
    EXPECT_FALSE(sealed.empty());
    return std::make_unique<ChildRun>(sealed, std::move(args), dir_ / "stderr.txt", de_elevated);
  }

  // Seals the installer for the channel and runs it to its end; the exit code.
  int RunInstaller(const json& channel = SilentChannel(), std::vector<std::string> args = {},
                   bool de_elevated = false) {
    return StartInstaller(channel, std::move(args), de_elevated)->Wait();
  }

  // A clean silent install of the channel in a machine of its own, and what it left.
  InstallTraces CleanInstallTraces(std::vector<std::string> args = {}) {
    const std::string own_root = std::getenv("KESTRUN_ROOT");
    const fs::path machine = testsupport::MakeTempDir("clean-machine");
    setenv("KESTRUN_ROOT", machine.c_str(), 1);
    const int code = RunInstaller(SilentChannel(), std::move(args));
    InstallTraces traces = Traces();
    std::error_code ec;
    fs::remove_all(platform::KernelObjectFolder(), ec);
    setenv("KESTRUN_ROOT", own_root.c_str(), 1);
    EXPECT_EQ(code, 0);
    return traces;
  }

  std::vector<devserver::LoggedRequest> ComponentRequests() const {
    std::vector<devserver::LoggedRequest> found;
    for (auto& request : server_->Requests()) {
      if (request.path.rfind("/components/", 0) == 0) found.push_back(std::move(request));
    }
    return found;
  }

  // The segmented downloader's component requests fail and the second stack's come slowly, so that
  // a run is held in the second stack's download of its first component.
  void ServeComponentsOnlyToASlowFallback() {
    devserver::FileFaults slow;
    slow.only_under = "/components/";
    slow.fail_anonymous = true;    // the segmented downloader's requests fail
    slow.bytes_per_second = 4096;  // the second stack's last far beyond the test
    server_->SetFileFaults(slow);
    settings_["teemo"] = {{"retry_backoff_ms", 50}, {"retry_backoff_max_ms", 100}};
    testsupport::UseSettings(settings_);
  }

  // Whether the second stack (the one that names its User-Agent) has asked for a component.
  bool FallbackAsked() const {
    for (const auto& request : ComponentRequests())
      if (request.headers.count("User-Agent")) return true;
    return false;
  }

  void ExpectNoRequestAfter(std::size_t requests_before) const {
    const auto requests = server_->Requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      ADD_FAILURE() << "after the stop: " << requests[i].method << " " << requests[i].path;
    }
  }

  static std::wstring ProductRoot() {
    app::MultiInst::Instance().Init(L"Kestrun");
    return app::MultiInst::Instance().GetPath(0);
  }

  // The sandbox's Windows user played by another host account than root, so that de-elevated
  // processes run under it.
  static bool UseSeparateSandboxUser() {
    platform::MachineProfile profile;
    profile.user_name = "Alice";
    profile.user_uid = 65534;
    profile.user_gid = 65534;
    return platform::SaveMachineProfile(profile);
  }

  static bool KeyExists(platform::HKEY hive, const std::wstring& path) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyExW(hive, path.c_str(), 0, platform::KEY_READ, &key) != 0) return false;
    platform::RegCloseKey(key);
    return true;
  }

  fs::path dir_, components_;
  json settings_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::RsaKeyPair keys_;
  std::unique_ptr<devserver::ReportReceiver> receiver_;
};

}  // namespace installer::testing
