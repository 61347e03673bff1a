// Real crashes of a child program with the real reporter and SDK: the child dies of its own signal
// after the filter's two reports and grace time, with the reports and log lines the filter makes.
#include "sysinfo/crash_filter.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "sandbox_env.h"
#include "platform/paths.h"
#include "tests/support/sysinfo/probe_helpers.h"

extern char** environ;

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int signal = 0;
  std::chrono::milliseconds elapsed{};
  std::optional<std::chrono::milliseconds> after_start_up;  // from the end of the child's start-up to its end
  std::string log;
  std::vector<std::string> reports;  // the "[report] installer_crash: ..." texts
};

fs::path ChildLog() { return platform::HostPath(platform::GetTempPath() + L"Corvane\\Kestrun\\crash_child.log"); }
fs::path ChildStarted() { return fs::path(ChildLog()).replace_extension(".started"); }  // written by the child

Outcome RunChild(const std::string& mode, std::function<void()> while_running = {}) {
  fs::remove(ChildLog());
  fs::remove(ChildStarted());
  std::vector<std::string> args = {KESTRUN_CRASH_CHILD, mode, "C:\\crashdb", KESTRUN_CRASH_FIXTURE};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizers' own fault handlers would report the crash instead of the filter.
  const std::string handlers_off = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("ASAN_OPTIONS=") && !entry.starts_with("UBSAN_OPTIONS=") && !entry.starts_with("TSAN_OPTIONS=")) {
      env_text.emplace_back(entry);
    }
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    env_text.push_back(std::string(name) + "=" + (given && *given ? std::string(given) + ":" : "") + handlers_off);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  if (while_running) {
    while_running();
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  const auto end = std::chrono::steady_clock::now();
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  std::int64_t started = 0;
  if (std::ifstream(ChildStarted()) >> started) {
    outcome.after_start_up = std::chrono::duration_cast<std::chrono::milliseconds>(
        end.time_since_epoch() - std::chrono::steady_clock::duration(started));
  }
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.log = testing::ReadText(ChildLog());
  const std::regex report(R"(\[report\] installer_crash: ([^\n]*))");
  for (std::sregex_iterator it(outcome.log.begin(), outcome.log.end(), report), end; it != end; ++it) {
    outcome.reports.push_back((*it)[1]);
  }
  return outcome;
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* code;
};

TEST(CrashFilterTest, EachCrashIsReportedTwiceThenTheProcessDiesOfIt) {
  const CrashCase cases[] = {
      {"null_write", SIGSEGV, "3221225477"}, {"divide", SIGFPE, "3221225620"},
      {"abort", SIGABRT, "3221226505"},      {"exception", SIGABRT, "3765269347"},
      {"thread", SIGSEGV, "3221225477"},     {"two_at_once", SIGSEGV, "3221225477"},
      // A stack overflow: the handler runs on the thread's own alternate stack.
      {"overflow", SIGSEGV, "3221225477"},   {"thread_overflow", SIGSEGV, "3221225477"},
  };
  for (const CrashCase& c : cases) {
    const Outcome outcome = RunChild(c.mode);
    EXPECT_EQ(outcome.signal, c.signal) << c.mode;
    EXPECT_GE(outcome.elapsed, 2000ms) << c.mode;
    ASSERT_EQ(outcome.reports.size(), 2u) << c.mode << "\n" << outcome.log;
    EXPECT_EQ(outcome.reports[0], std::string("code=") + c.code + ", type=0") << c.mode;
    EXPECT_TRUE(outcome.reports[1].starts_with(std::string("code=") + c.code + ", detail_code_0=")) << outcome.reports[1];
    EXPECT_NE(outcome.reports[1].find(", type=1"), std::string::npos);
    EXPECT_NE(outcome.log.find("Crash detected! Code: 0x"), std::string::npos) << c.mode;
    // An abort's instruction lies in the C library, an escaping exception's in the C++ runtime.
    EXPECT_TRUE(std::regex_search(outcome.log, std::regex(R"(Module: \S+ Base: 0x[0-9a-f]+)"))) << c.mode;
    EXPECT_TRUE(std::regex_search(outcome.log, std::regex(R"(frames [1-8]\b)"))) << c.mode;
    EXPECT_TRUE(std::regex_search(outcome.log, std::regex(R"(\[0\] \S+ 0x[0-9a-f]+ 0x[0-9a-f]+)"))) << c.mode;
  }
}

TEST(CrashFilterTest, TheNextRunUploadsBothCrashEvents) {
  const devserver::RsaKeyPair keys = devserver::GenerateRsaKeyPair(1024);
  devserver::ReportReceiver receiver(keys.private_pem);
  const std::uint16_t port = receiver.Start();
  ASSERT_NE(port, 0);
  // Unreachable while the crashed run lives: its events can only come from the store.
  testsupport::UseSettings({{"report", {{"host", "127.0.0.1"}, {"port", 1}, {"rsa_public_key", keys.public_pem}}}});
  EXPECT_EQ(RunChild("null_write").signal, SIGSEGV);
  testsupport::UseSettings({{"report", {{"host", "127.0.0.1"}, {"port", port}, {"rsa_public_key", keys.public_pem}}}});
  RunChild("upload", [&] { receiver.WaitForEvents(2, 15s); });
  std::vector<devserver::ReceivedEvent> crashes;
  for (const auto& event : receiver.Events()) {
    if (event.event_code == "installer_crash") crashes.push_back(event);
  }
  ASSERT_EQ(crashes.size(), 2u);
  std::set<std::string> types;
  for (const auto& event : crashes) {
    EXPECT_EQ(event.params.at("code"), "3221225477");
    types.insert(event.params.at("type"));
  }
  EXPECT_EQ(types, (std::set<std::string>{"0", "1"}));
}

TEST(CrashFilterTest, ACallThroughANullPointerNamesNoModule) {
  const Outcome outcome = RunChild("null_call");
  EXPECT_EQ(outcome.signal, SIGSEGV);
  ASSERT_EQ(outcome.reports.size(), 2u) << outcome.log;
  EXPECT_NE(outcome.reports[1].find("extra_code=Unknown|0x0|0x0"), std::string::npos) << outcome.reports[1];
}

TEST(CrashFilterTest, ACrashInALibraryNamesItAndTheOffsetInsideTheFunction) {
  const Outcome outcome = RunChild("fixture");
  EXPECT_EQ(outcome.signal, SIGSEGV);
  ASSERT_EQ(outcome.reports.size(), 2u) << outcome.log;
  const std::regex extra(R"(extra_code=libcrash_fixture\.so\|(0x[0-9a-f]+)\|(0x[0-9a-f]+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(outcome.reports[1], match, extra)) << outcome.reports[1];
  const auto offset = std::stoull(match[2].str(), nullptr, 16) - std::stoull(match[1].str(), nullptr, 16);
  void* library = dlopen(KESTRUN_CRASH_FIXTURE, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  void* function = dlsym(library, "crash_fixture_write_null");
  Dl_info info{};
  ASSERT_NE(dladdr(function, &info), 0);
  const auto function_offset = reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  EXPECT_GE(offset, function_offset);
  EXPECT_LT(offset, function_offset + 64);
}

TEST(CrashFilterTest, AFaultInsideTheFilterEndsTheProcessAtOnce) {
  const Outcome outcome = RunChild("faulting_getter");
  EXPECT_EQ(outcome.signal, SIGSEGV);
  // Without the filter's grace for the reports to leave.
  ASSERT_TRUE(outcome.after_start_up.has_value());
  EXPECT_LT(*outcome.after_start_up, 2000ms);
  // At most the first report's log line, which comes before the SDK call that faults.
  EXPECT_LE(outcome.reports.size(), 1u) << outcome.log;
  EXPECT_EQ(outcome.log.find("Crash detected"), std::string::npos);
}

TEST(DescribeCrashModuleTest, OutsideEveryModuleIsUnknown) {
  const CrashModule none = DescribeCrashModule(0);
  EXPECT_EQ(none.name, "Unknown");
  EXPECT_EQ(none.base, 0u);
  const CrashModule self = DescribeCrashModule(reinterpret_cast<std::uintptr_t>(&DescribeCrashModule));
  EXPECT_EQ(self.name, "sysinfo_crash_tests");
  EXPECT_NE(self.base, 0u);
}

}  // namespace
}  // namespace sysinfo
