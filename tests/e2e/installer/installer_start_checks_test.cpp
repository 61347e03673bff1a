// A run that cannot work says why at once: a bad settings file ends it before any request, a fault
// on this machine's side (a read-only or unusable root, a full disk, a path too long) ends its step
// without retries and names the cause, and an option value that does not convert costs only itself.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/multi_inst.h"
#include "engine/core/install_notify.h"
#include "installer/startup.h"
#include "platform/kernel_objects.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/resident_memory.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;
using std::chrono::seconds;

// A fault found at once ends the run within this, start-up included; a sanitizer's build starts
// slower.
constexpr auto kPromptEnd = testsupport::kResidentSizeIsOurs ? seconds(5) : seconds(15);

// A tmpfs mounted over a folder for the test's life; mounted() is false where mounts are refused.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const fs::path& folder, const std::string& options) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  // Read-only from now on.
  bool Freeze() {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

struct RunResult {
  int code = -1;
  Clock::duration took{};
  std::string stderr_text;
  std::string log;
};

// Runs the program args[2] with the arguments after it as the host account args[1] (its group of the
// same number), its standard error into the file args[0]. A body of its own run: the test's
// servers run threads.
const testsupport::ChildBody kRunAsAccount("run-as-account", [](const std::vector<std::string>& args) {
  const auto id = static_cast<uid_t>(std::stoul(args.at(1)));
  const int error_file = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (error_file < 0 || ::dup2(error_file, STDERR_FILENO) < 0) return false;
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return false;
  std::vector<char*> argv;
  for (std::size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return false;
});

class InstallerStartChecksTest : public InstallerProcessTest {
 protected:
  // Runs a sealed silent copy with `args`, KESTRUN_ROOT set to `root` for it when given, as the
  // host account `account` when given (a root test only).
  RunResult RunSealed(std::vector<std::string> args = {}, const std::optional<fs::path>& root = std::nullopt,
                      std::optional<uid_t> account = std::nullopt) {
    const fs::path sealed = Seal(SilentChannel());
    EXPECT_FALSE(sealed.empty());
    RunResult run;
    // Another root for the run alone, through env(1): this process's environment is read by its
    // servers' threads meanwhile.
    fs::path program = sealed;
    if (root) {
      args.insert(args.begin(), {"KESTRUN_ROOT=" + root->string(), sealed.string()});
      program = "/usr/bin/env";
    }
    const auto started = Clock::now();
    if (account) {
      args.insert(args.begin(), {(dir_ / "stderr.txt").string(), std::to_string(*account), program.string()});
      auto child = testsupport::StartChildBody(false, kRunAsAccount, args);
      EXPECT_TRUE(child.has_value());
      if (child) {
        child->CloseInput();
        if (!child->Wait(static_cast<unsigned>(std::chrono::milliseconds(kWholeRunGuard).count()))) child->Terminate(1);
        run.code = static_cast<int>(child->ExitCode());
      }
    } else {
      ChildRun child(program, std::move(args), dir_ / "stderr.txt");
      run.code = child.Wait();
    }
    run.took = Clock::now() - started;
    run.stderr_text = ReadText(dir_ / "stderr.txt");
    run.log = LastRunLog();
    return run;
  }

  std::vector<devserver::LoggedRequest> ApiRequests() const { return server_->Requests(); }
};

// ---- the settings file -------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  // The settings file's text, made from the good settings (the devserver as the production host).
  std::function<std::string(json good)> text;
  int code;
  std::string reported;  // in the stderr line and the log after "settings file <path>: "; "" for none
  std::string logged;    // in the log
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class BadSettingsTest : public InstallerStartChecksTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(BadSettingsTest, EndsBeforeAnyRequestAndNamesTheKey) {
  const SettingsCase& c = GetParam();
  const fs::path file = testsupport::SandboxRoot() / "settings.json";
  std::ofstream(file, std::ios::trunc) << c.text(settings_);
  const RunResult run = RunSealed();
  EXPECT_EQ(run.code, c.code) << run.stderr_text << run.log;
  if (c.reported.empty()) {
    EXPECT_EQ(run.stderr_text.find("settings file"), std::string::npos) << run.stderr_text;
  } else {
    // One line, naming the code, the file, the key and what was expected.
    EXPECT_TRUE(run.stderr_text.starts_with("KestrunInstaller: exit 78 (the settings file cannot be used): settings file " +
                                            file.string() + ": " + c.reported))
        << run.stderr_text;
    EXPECT_EQ(Occurrences(run.stderr_text, "\n"), 1u) << run.stderr_text;
    EXPECT_NE(run.log.find("settings file " + file.string() + ": " + c.reported), std::string::npos) << run.log;
    EXPECT_LT(run.took, kPromptEnd);
    // Neither the production host nor the report server heard from the run.
    EXPECT_TRUE(ApiRequests().empty());
    EXPECT_TRUE(receiver_->Events().empty());
  }
  EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
}

constexpr int kBad = installer::kBadSettingsExitCode;

// A value of the wrong type in each section the installer reads, at a key of a scalar type.
std::vector<SettingsCase> WrongTypeInEachSection() {
  const std::pair<const char*, const char*> keys[] = {
      {"net", "connect_seconds"},         {"report", "port"},
      {"sysinfo", "detection_delay_ms"},  {"app", "main_version_retry_ms"},
      {"engine", "download_retry_pause_ms"}, {"teemo", "max_tries"},
      {"server_api", "client_update_tries"}, {"ipc", "max_pending_bytes"},
      {"travik", "max_stored_events"},    {"platform", "ansi_code_page"},
      {"processes", "elevated"},          {"kernel_objects", "global_group"},
      {"machine", "register_com_server_timeout_ms"}, {"self_update", "child_ready_wait_ms"},
      {"security_software", "brand_100"}, {"feedback", "page_host"},
      {"installer_ui", "agreement_page"}, {"ui", "backend"}};
  std::vector<SettingsCase> cases;
  for (const auto& entry : keys) {
    const std::string name = std::string(entry.first) + "." + entry.second;
    cases.push_back({entry.first, [entry](json good) {
                       good[entry.first][entry.second] = json::array();
                       return good.dump();
                     },
                     kBad, name + ": expected ", name});
  }
  return cases;
}

std::vector<SettingsCase> AllSettingsCases() {
  std::vector<SettingsCase> cases = {
        SettingsCase{"Malformed",
                     [](json good) {
                       const std::string text = good.dump();
                       return text.substr(0, text.size() - 5);
                     },
                     kBad, "expected a JSON object (", "parse error"},
        SettingsCase{"NotAnObject", [](json) { return std::string("[1, 2]"); }, kBad,
                     "expected a JSON object, got array", "expected a JSON object, got array"},
        SettingsCase{"SectionOfTheWrongType",
                     [](json good) {
                       good["net"] = "api.example";
                       return good.dump();
                     },
                     kBad, "net: expected an object, got string", "net: expected an object"},
        SettingsCase{"HostOfTheWrongType",
                     [](json good) {
                       good["net"]["production_host"] = 5;
                       return good.dump();
                     },
                     kBad, "net.production_host: expected a string", "net.production_host"},
        SettingsCase{"NegativeTime",
                     [](json good) {
                       good["teemo"]["stall_ms"] = -1;
                       return good.dump();
                     },
                     kBad, "teemo.stall_ms: expected a whole number from 1 to 2147483647", "teemo.stall_ms"},
        SettingsCase{"ZeroSize",
                     [](json good) {
                       good["net"]["max_reply_bytes"] = 0;
                       return good.dump();
                     },
                     kBad, "net.max_reply_bytes: expected a whole number from 1 to 9223372036854775807",
                     "net.max_reply_bytes"},
        SettingsCase{"FractionForACount",
                     [](json good) {
                       good["server_api"]["client_update_tries"] = 2.5;
                       return good.dump();
                     },
                     kBad, "server_api.client_update_tries: expected a whole number from 1 to 2147483647",
                     "server_api.client_update_tries"},
        // A key no module reads in a section the program knows is refused with the section's keys,
        // so that a misspelt host never leaves the run on the product's.
        SettingsCase{"MisspeltKey",
                     [](json good) {
                       good["net"]["production-host"] = good["net"]["production_host"];
                       good["net"].erase("production_host");
                       return good.dump();
                     },
                     kBad, "net.production-host: expected one of the section's keys (ca_bundle, connect_seconds,",
                     "net.production-host"},
        SettingsCase{"UnknownKey",
                     [](json good) {
                       good["engine"]["download_retry_pauses"] = 1;
                       return good.dump();
                     },
                     kBad, "engine.download_retry_pauses: expected one of the section's keys (download_retry_pause_ms)",
                     "engine.download_retry_pauses"},
        SettingsCase{"NegativePause",
                     [](json good) {
                       good["engine"]["download_retry_pause_ms"] = -5;
                       return good.dump();
                     },
                     kBad, "engine.download_retry_pause_ms: expected a whole number from 0 to 2147483647",
                     "engine.download_retry_pause_ms"},
        // A section no program of the project reads is a misspelt one: its hosts must not leave the
        // run on the product's.
        SettingsCase{"MisspeltSection",
                     [](json good) {
                       good["nett"] = good["net"];
                       return good.dump();
                     },
                     kBad, "nett: expected a section one of the project's programs reads (app, engine,", "nett"},
        // A scheme in a host would make "https://https://..." and send the run to a host named "https".
        SettingsCase{"HostWithAScheme",
                     [](json good) {
                       good["net"]["production_host"] = "https://" + good["net"]["production_host"].get<std::string>();
                       return good.dump();
                     },
                     kBad, "net.production_host: expected host or host:port with no scheme or path (127.0.0.1:8443)",
                     "net.production_host"},
        SettingsCase{"BackendOutOfItsChoices",
                     [](json good) {
                       good["ui"]["backend"] = "sdl2";
                       return good.dump();
                     },
                     kBad, R"(ui.backend: expected "sdl" or "headless")", "ui.backend"},
        // The parser would keep the last value without a word.
        SettingsCase{"DuplicateKey",
                     [](json good) {
                       const std::string host = good["net"]["production_host"].dump();
                       std::string text = good.dump();
                       const std::string key = "\"production_host\":";
                       text.insert(text.find(key), key + host + ",");
                       return text;
                     },
                     kBad, "net.production_host: expected the key once in its object, got it twice",
                     "net.production_host"}};
  for (SettingsCase& c : WrongTypeInEachSection()) cases.push_back(std::move(c));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSettingsTest, ::testing::ValuesIn(AllSettingsCases()),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                           // The wrong-type cases are named by their section.
                           const std::string name = info.param.name;
                           return std::islower(static_cast<unsigned char>(name[0])) ? "WrongTypeIn_" + name : name;
                         });

// ---- faults on this machine's side ---------------------------------------------------------------

struct LocalFaultCase {
  const char* name;
  // Prepares the fault; the arguments of the run and the root to give it, or none when it cannot be
  // made here (a mount refused).
  std::function<std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>>(
      const fs::path& dir, std::vector<std::unique_ptr<ScopedTmpfs>>& mounts)>
      prepare;
  std::string stderr_part;  // "" when the run logs instead
  std::string log_part;     // "" when no log can be written
  int code = engine::kDownloadFailed;  // the download's code; a root that cannot be used has its own
};

void PrintTo(const LocalFaultCase& c, std::ostream* os) { *os << c.name; }

class LocalFaultTest : public InstallerStartChecksTest, public ::testing::WithParamInterface<LocalFaultCase> {};

TEST_P(LocalFaultTest, EndsTheStepAtOnceAndNamesTheCause) {
  const LocalFaultCase& c = GetParam();
  std::vector<std::unique_ptr<ScopedTmpfs>> mounts;
  const auto prepared = c.prepare(dir_, mounts);
  if (!prepared) GTEST_SKIP() << "no tmpfs can be mounted here";
  const auto& [args, root] = *prepared;
  const RunResult run = RunSealed(args, root);
  mounts.clear();
  EXPECT_EQ(run.code, c.code) << run.stderr_text << run.log;
  EXPECT_LT(run.took, kPromptEnd);
  if (!c.stderr_part.empty()) {
    EXPECT_NE(run.stderr_text.find(c.stderr_part), std::string::npos) << run.stderr_text;
  }
  if (!c.log_part.empty()) {
    EXPECT_NE(run.log.find(c.log_part), std::string::npos) << run.log;
    // Neither retried nor handed to the other stack.
    EXPECT_EQ(Occurrences(run.log, "download 1 times"), 1u) << run.log;
    EXPECT_EQ(run.log.find("download 2 times"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("winhttp download"), std::string::npos) << run.log;
  }
}

std::string DownloadFolderHost() { return platform::HostPath(L"C:\\dl").string(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFaultTest,
    ::testing::Values(
        LocalFaultCase{"ReadOnlyRoot",
                       [](const fs::path& dir, auto& mounts)
                           -> std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>> {
                         const fs::path root = dir / "read-only-root";
                         mounts.push_back(std::make_unique<ScopedTmpfs>(root, "size=1m,mode=0755"));
                         if (!mounts.back()->mounted() || !mounts.back()->Freeze()) return std::nullopt;
                         return std::pair{std::vector<std::string>{}, std::optional<fs::path>(root)};
                       },
                       "cannot be used: Read-only file system", "", platform::kSandboxRootRefusedExitCode},
        LocalFaultCase{"RootIsAFile",
                       [](const fs::path& dir, auto&)
                           -> std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>> {
                         const fs::path root = dir / "root-file";
                         std::ofstream(root) << "not a folder";
                         return std::pair{std::vector<std::string>{}, std::optional<fs::path>(root)};
                       },
                       "root-file cannot be used: ", "", platform::kSandboxRootRefusedExitCode},
        LocalFaultCase{"RootCannotBeMade",
                       [](const fs::path& dir, auto&)
                           -> std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>> {
                         std::ofstream(dir / "a-file") << "not a folder";
                         return std::pair{std::vector<std::string>{}, std::optional<fs::path>(dir / "a-file" / "root")};
                       },
                       "a-file/root cannot be used: ", "", platform::kSandboxRootRefusedExitCode},
        LocalFaultCase{"FullDisk",
                       [](const fs::path&, auto& mounts)
                           -> std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>> {
                         mounts.push_back(std::make_unique<ScopedTmpfs>(DownloadFolderHost(), "size=64k"));
                         if (!mounts.back()->mounted()) return std::nullopt;
                         return std::pair{std::vector<std::string>{"--download-directory", "C:\\dl"},
                                          std::optional<fs::path>()};
                       },
                       "", "failed on this machine: No space left on device at " + DownloadFolderHost()},
        LocalFaultCase{"DownloadFolderNameTooLong",
                       [](const fs::path&, auto&)
                           -> std::optional<std::pair<std::vector<std::string>, std::optional<fs::path>>> {
                         const std::string folder = "C:\\" + std::string(5000, 'd');
                         return std::pair{std::vector<std::string>{"--download-directory", folder},
                                          std::optional<fs::path>()};
                       },
                       "", "failed on this machine: File name too long at "}),
    [](const ::testing::TestParamInfo<LocalFaultCase>& info) { return std::string(info.param.name); });

// ---- a failed run says why ----------------------------------------------------------------------

enum class FailedRun {
  kListRequest,
  kNoCachedListForAnInstallOnlyRun,
  kNothingListening,
  kServerRefusesTheChannel,
  kComponentRefused,
  kDownloadFolderFull,
  kExtraction,
  kSetupProgramFails,
  kCodecOnAFullDisk,
  kLogAndDownloadOnAFullDisk,
  kCertificateNotTrusted,
  kPlainHttpPortAsTheHost,
  kNameDoesNotResolve,
  kAnotherAccountsRoot,
  kMutexRefused,
};

void PrintTo(FailedRun f, std::ostream* os) { *os << static_cast<int>(f); }

// What a failed run is arranged to say: its arguments, its code, the words its line holds and
// words it never holds.
struct Arranged {
  std::vector<std::string> args;
  int code = 0;
  std::vector<std::string> said;
  std::string never_said;
  std::optional<uid_t> account;  // the host account the run is made as; none: this process's
  std::string log_said;          // how the line ends when not with the log's path
  bool before_any_request = false;
};

// A local account that is neither root's nor the sandbox user's.
constexpr uid_t kAnotherAccount = 65533;

// The list request's URL on `host`.
std::string ListUrl(const std::string& host) { return "https://" + host + "/v3/daruv_client_update"; }

// A silent run that fails leaves one line on stderr: its code and what it means, the true cause it
// knows, and where its log is, or that the log could not be written.
class FailedRunTest : public InstallerStartChecksTest, public ::testing::WithParamInterface<FailedRun> {
 protected:
  // Makes the fault; none when no tmpfs can be mounted here.
  std::optional<Arranged> Arrange(FailedRun f) {
    const auto full_folder = [&](const fs::path& folder) -> bool {
      mounts_.push_back(std::make_unique<ScopedTmpfs>(folder, "size=64k,mode=0700"));
      return mounts_.back()->mounted();
    };
    const std::vector<std::string> to_full_folder = {"--download-directory", "C:\\dl"};
    // Both servers of the run at `host`.
    const auto use_host = [&](const std::string& host) {
      settings_["net"]["production_host"] = host;
      settings_["net"]["test_host"] = host;
      testsupport::UseSettings(settings_);
    };
    settings_["server_api"] = {{"client_update_tries", 1}, {"client_update_retry_delay_ms", 0}};
    testsupport::UseSettings(settings_);
    switch (f) {
      case FailedRun::kListRequest:
        UseApiScript({{"fail_first", 1000}, {"apis", {"client_update"}}});
        return Arranged{{}, engine::kListRequestFailed, {"HTTP 500 (error "}, "no reply"};
      case FailedRun::kNoCachedListForAnInstallOnlyRun:
        return Arranged{{"--install-action", "2"}, engine::kListRequestFailed,
                        {": no cached component list for this install-only run;"}, "HTTP"};
      case FailedRun::kNothingListening:
        // Nothing listens on port 1 of the loopback: every request is refused at once.
        use_host("127.0.0.1:1");
        return Arranged{{},
                        engine::kListRequestFailed,
                        {": " + ListUrl("127.0.0.1:1") +
                         ": no connection could be made (error 7), then no connection could be made (error 12029)"},
                        "404"};
      case FailedRun::kCertificateNotTrusted:
        // A CA the server's certificate does not chain to.
        settings_["net"]["ca_bundle"] = devserver::BuiltTestCerts().cert("self_signed");
        testsupport::UseSettings(settings_);
        return Arranged{{},
                        engine::kListRequestFailed,
                        {": " + server_->Url("/v3/daruv_client_update") +
                         ": the server's certificate is not trusted (error 60), then the server's certificate is not trusted (error 12175)"},
                        "no reply"};
      case FailedRun::kPlainHttpPortAsTheHost: {
        plain_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = dir_ / "server"});
        if (!plain_->ok()) return std::nullopt;
        const std::string host = "127.0.0.1:" + std::to_string(plain_->port());
        use_host(host);
        return Arranged{{},
                        engine::kListRequestFailed,
                        {": " + ListUrl(host) + ": the server does not speak TLS (error 35), then the TLS handshake failed (error 12175)"},
                        "no reply"};
      }
      case FailedRun::kNameDoesNotResolve: {
        // A label longer than names may have: the resolver refuses it without asking any server, so
        // no query leaves the machine.
        const std::string host = "no-such-host-" + std::string(51, 'x') + ".invalid";
        use_host(host);
        return Arranged{{},
                        engine::kListRequestFailed,
                        {": " + ListUrl(host) + ": the name does not resolve (error 6), then the name does not resolve (error 12007)"},
                        "no reply"};
      }
      case FailedRun::kAnotherAccountsRoot:
        // The test's root is root's (0755), its user root's account too: another account can write
        // nothing there, not even a log.
        return Arranged{{},
                        platform::kSandboxRootRefusedExitCode,
                        {"the sandbox root " + testsupport::SandboxRoot().string() + " cannot be used: this account (uid " +
                         std::to_string(kAnotherAccount) + ")"},
                        "",
                        kAnotherAccount,
                        "; no log was written\n",
                        true};
      case FailedRun::kMutexRefused: {
        // Another account's file under the single-instance mutex's name: no holder, an object the
        // run may not open. The namespace's folder stays while this process holds an object there.
        if (!folder_keeper_.Create(L"Global\\kestrun-test-keeps-the-folder")) return std::nullopt;
        const fs::path planted = fs::path(platform::KernelObjectNamespaceFolderForTesting(true)) / "mutex.KestrunInstaller.exe";
        const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ::fchown(fd, kAnotherAccount, kAnotherAccount) == 0;
        if (fd >= 0) ::close(fd);
        if (!made) return std::nullopt;
        return Arranged{{},
                        platform::kSandboxRootRefusedExitCode,
                        {": the single-instance mutex cannot be opened (error 5): the sandbox's named objects refuse this account;"},
                        ""};
      }
      case FailedRun::kServerRefusesTheChannel:
        UseApiScript({{"client_update", "code_1"}});
        return Arranged{{}, engine::kListUnusable, {": the server answered code 1: channel not found;"}, ""};
      case FailedRun::kComponentRefused: {
        devserver::FileFaults refused;
        refused.only_under = "/components/";
        refused.fail_first = 1 << 20;
        server_->SetFileFaults(refused);
        settings_["teemo"] = {{"retry_backoff_ms", 10}, {"retry_backoff_max_ms", 20}};
        testsupport::UseSettings(settings_);
        return Arranged{{},
                        engine::kDownloadFailed,
                        {": " + server_->Url("/components/KestrunStore.7z") + ": ",
                         ", then HTTP 500 (error 0) from the other stack;"},
                        ""};
      }
      case FailedRun::kDownloadFolderFull:
        if (!full_folder(DownloadFolderHost())) return std::nullopt;
        return Arranged{to_full_folder, engine::kDownloadFailed, {"No space left on device"}, ""};
      case FailedRun::kExtraction:
        // Archives whose digests the list gives, but that are none.
        for (const auto& entry : fs::directory_iterator(components_)) {
          if (entry.path().extension() == ".7z") std::ofstream(entry.path(), std::ios::trunc) << "not an archive";
        }
        return Arranged{{}, engine::kExtractFailed, {}, ""};
      case FailedRun::kSetupProgramFails:
        // The virtualization engine's setup program exits with 3; engine-type 1 takes the engine in.
        fs::copy_file(fs::path(KESTRUN_FIXTURE_CHANNEL) / "faults" / "KestrunEngineSetupFails.7z",
                      components_ / "KestrunEngine.7z", fs::copy_options::overwrite_existing);
        return Arranged{
            {"--engine-type", "1"}, engine::kSetupFailed, {"\\KestrunEngine\\Setup.exe exited with code 3;"}, ""};
      case FailedRun::kCodecOnAFullDisk:
        if (!full_folder(platform::HostPath(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources)))) {
          return std::nullopt;
        }
        return Arranged{{}, engine::kCodecWriteFailed, {"7za.dll: No space left on device;"}, ""};
      case FailedRun::kLogAndDownloadOnAFullDisk: {
        const fs::path log_folder = LogPath().parent_path();
        mounts_.push_back(std::make_unique<ScopedTmpfs>(log_folder, "size=64k,mode=0755"));
        if (!mounts_.back()->mounted() || !full_folder(DownloadFolderHost())) return std::nullopt;
        std::ofstream filler(log_folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
        return Arranged{to_full_folder, engine::kDownloadFailed, {"No space left on device"}, ""};
      }
    }
    return std::nullopt;
  }

  static fs::path LogPath() { return platform::HostPath(platform::GetTempPath() + L"Corvane\\Kestrun\\kestrun_install.log"); }

  std::vector<std::unique_ptr<ScopedTmpfs>> mounts_;
  std::unique_ptr<devserver::DevServer> plain_;  // a server that speaks plain HTTP
  platform::KernelMutex folder_keeper_;
};

TEST_P(FailedRunTest, SaysItsCodeItsCauseAndWhereItsLogIsOnOneLine) {
  if ((GetParam() == FailedRun::kAnotherAccountsRoot || GetParam() == FailedRun::kMutexRefused) && geteuid() != 0) {
    GTEST_SKIP() << "needs root to play another account";
  }
  const auto arranged = Arrange(GetParam());
  if (!arranged) GTEST_SKIP() << "no tmpfs can be mounted here, or no server started";
  const RunResult run = RunSealed(arranged->args, std::nullopt, arranged->account);
  mounts_.clear();
  const int code = arranged->code;
  EXPECT_EQ(run.code, code) << run.stderr_text << run.log;
  EXPECT_EQ(Occurrences(run.stderr_text, "\n"), 1u) << run.stderr_text;
  const std::string head =
      "KestrunInstaller: exit " + std::to_string(code) + " (" + installer::ExitCodeMeaning(code) + "): ";
  EXPECT_TRUE(run.stderr_text.starts_with(head)) << run.stderr_text;
  for (const std::string& words : arranged->said) {
    EXPECT_NE(run.stderr_text.find(words), std::string::npos) << words << " in " << run.stderr_text;
  }
  if (!arranged->never_said.empty()) {
    EXPECT_EQ(run.stderr_text.find(arranged->never_said), std::string::npos) << run.stderr_text;
  }
  const std::string log_said = !arranged->log_said.empty() ? arranged->log_said
                               : GetParam() == FailedRun::kLogAndDownloadOnAFullDisk
                                   ? "; the log " + LogPath().string() + " could not be written (No space left on device)\n"
                                   : "; the log is " + LogPath().string() + "\n";
  EXPECT_TRUE(run.stderr_text.ends_with(log_said)) << run.stderr_text;
  if (arranged->before_any_request) {
    EXPECT_TRUE(ApiRequests().empty());
    EXPECT_TRUE(receiver_->Events().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedRunTest,
                         ::testing::Values(FailedRun::kListRequest, FailedRun::kNoCachedListForAnInstallOnlyRun,
                                           FailedRun::kNothingListening, FailedRun::kServerRefusesTheChannel,
                                           FailedRun::kComponentRefused, FailedRun::kDownloadFolderFull,
                                           FailedRun::kExtraction, FailedRun::kSetupProgramFails,
                                           FailedRun::kCodecOnAFullDisk, FailedRun::kLogAndDownloadOnAFullDisk,
                                           FailedRun::kCertificateNotTrusted, FailedRun::kPlainHttpPortAsTheHost,
                                           FailedRun::kNameDoesNotResolve, FailedRun::kAnotherAccountsRoot,
                                           FailedRun::kMutexRefused),
                         [](const ::testing::TestParamInfo<FailedRun>& info) {
                           switch (info.param) {
                             case FailedRun::kListRequest: return std::string("ListRequestFailed");
                             case FailedRun::kNoCachedListForAnInstallOnlyRun:
                               return std::string("InstallOnlyRunWithoutACachedList");
                             case FailedRun::kNothingListening: return std::string("NothingListening");
                             case FailedRun::kServerRefusesTheChannel: return std::string("ServerRefusesTheChannel");
                             case FailedRun::kComponentRefused: return std::string("ComponentRefused");
                             case FailedRun::kDownloadFolderFull: return std::string("DownloadFolderOnAFullDisk");
                             case FailedRun::kExtraction: return std::string("ExtractionFailed");
                             case FailedRun::kSetupProgramFails: return std::string("SetupProgramFails");
                             case FailedRun::kCodecOnAFullDisk: return std::string("CodecOnAFullDisk");
                             case FailedRun::kLogAndDownloadOnAFullDisk: return std::string("LogOnAFullDiskToo");
                             case FailedRun::kCertificateNotTrusted: return std::string("CertificateNotTrusted");
                             case FailedRun::kPlainHttpPortAsTheHost: return std::string("PlainHttpPortAsTheHost");
                             case FailedRun::kNameDoesNotResolve: return std::string("NameDoesNotResolve");
                             case FailedRun::kAnotherAccountsRoot: return std::string("AnotherAccountsRoot");
                             case FailedRun::kMutexRefused: return std::string("SingleInstanceMutexRefused");
                           }
                           return std::string();
                         });

// ---- the command line --------------------------------------------------------------------------

// A value of the wrong type in the option is logged and left out: the sealed channel and the rest of
// the option stand.
TEST_F(InstallerStartChecksTest, AWrongTypedFromSourceValueKeepsTheSealedChannel) {
  const RunResult run = RunSealed({"--from-source", R"({"build_id":"x","source_trace":"link"})"});
  ASSERT_EQ(run.code, 0) << run.log;
  EXPECT_NE(run.log.find("from source value ignored at \"build_id\""), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("json to struct error"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("\"source_trace\":\"link\""), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("set channel id: 2101"), std::string::npos) << run.log;
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl"));
}

// ---- words that match what happened ------------------------------------------------------------

TEST_F(InstallerStartChecksTest, ASuccessfulRunLogsNoFailure) {
  const RunResult run = RunSealed();
  ASSERT_EQ(run.code, 0) << run.log;
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("fail"), std::string::npos) << line;
  }
  EXPECT_NE(run.log.find("install_task exit, success"), std::string::npos) << run.log;
}

// A copy whose trailer fails a check says which, in the log and in the run's one line on the
// console; one with no trailer at all says to seal it. Silent, it installs on the built-in
// configuration; without a display its window cannot be made, and the line says why too.
TEST_F(InstallerStartChecksTest, AnUnsealedCopyNamesTheFailedCheck) {
  const fs::path copy = dir_ / "KestrunInstaller.exe";
  fs::copy_file(KESTRUN_INSTALLER_PATH, copy, fs::copy_options::overwrite_existing);
  settings_["ui"] = {{"backend", "sdl"}};
  testsupport::UseSettings(settings_);
  const std::string check = "compare magic failed.";
  const std::string notice = "the install configuration is unusable (" + check +
                             "): this copy is not sealed; make a channel's copy with seal <installer> <config.json> <output>; ";
  const struct {
    std::vector<std::string> args;
    std::string head;  // how the line begins
  } runs[] = {
      // First: once the silent run has installed the store, a windowed run has nothing to show.
      {{}, "KestrunInstaller: exit 120 (the installer window could not be made): ui backend sdl cannot start: no display "},
      {{"--mode", "2"}, "KestrunInstaller: " + notice},
  };
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args.empty() ? "windowed" : "silent");
    ChildRun child(copy, run.args, dir_ / "stderr.txt");
    child.Wait();
    const std::string said = ReadText(dir_ / "stderr.txt");
    EXPECT_TRUE(said.starts_with(run.head)) << said;
    EXPECT_NE(said.find(notice + "the log is "), std::string::npos) << said;
    EXPECT_EQ(Occurrences(said, "\n"), 1u) << said;
    EXPECT_NE(LastRunLog().find(check), std::string::npos);
  }
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
