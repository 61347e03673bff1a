/*
 * Tests the machine layer's process helpers against a fixture program that acts on its arguments
 * or on a JSON script beside it. The helpers covered are waiting and non-waiting shell launches,
 * de-elevated runs, plain launches, registering a library with the system's regsvr32, and finding
 * processes by name. Scripted copies append each run's arguments to a JSON-lines record, and tests
 * count and inspect those records.
 */
#include "machine/process_util.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "sandbox_env.h"

namespace machine {
namespace {

// The fixture's Windows-form path, handed to every launcher under test.
const std::wstring kFixture = platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM);

// A copy of the fixture at a Windows path that does what `script` says whatever its arguments.
void PlantScriptedProgram(const std::wstring& path, const nlohmann::json& script) {
  // The script is written to a file named after the copy plus ".fixture.json", so each planted
  // copy carries its own record path, exit code or sleep.
  const auto host = platform::HostPath(path);
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, host, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(host.string() + ".fixture.json") << script.dump();
}

// One JSON value per line, one line per run; if the record file was never written the stream fails
// at once and the result is empty.
std::vector<nlohmann::json> RecordedRuns(const std::filesystem::path& record) {
  std::vector<nlohmann::json> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
  return runs;
}

TEST(ShellExecuteAndWait, ExitCodeTimeOutAndNoWait) {
  // "exit 17" makes the fixture end with 17, which the waiting call returns.
  EXPECT_EQ(ShellExecuteAndWait(kFixture, L"exit 17", true, L"", kSwShowNormal, platform::kWaitInfinite), 17u);
  EXPECT_EQ(ShellExecuteAndWaitShortForTesting(kFixture, L"exit 3", L""), 3u);
  // The 100 ms wait ends long before the 1500 ms sleep, so the result is kStillActive instead of
  // an exit code.
  EXPECT_EQ(ShellExecuteAndWait(kFixture, L"sleep 1500", true, L"", kSwHide, 100), platform::kStillActive);
  const auto start = std::chrono::steady_clock::now();
  // Without waiting the call returns 0 at once, not the child's exit code of 9.
  EXPECT_EQ(ShellExecuteAndWait(kFixture, L"sleep 5000 9", false, L"", kSwShowNormal, platform::kWaitInfinite), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // the child's 5 s not waited out
}

TEST(ShellExecuteAndWait, StartFailuresGiveWin32Codes) {
  const auto dir = testsupport::MakeTempDir("shell");
  std::ofstream(dir / "readme.txt") << "text";
  const auto folder = platform::WindowsPathOf(dir);
  // A missing program gives 2; an existing text file with no program to open it gives
  // kErrorNoAssociation.
  EXPECT_EQ(ShellExecuteAndWait(folder + L"\\missing.exe", L"", true, L"", kSwShowNormal, 1000), 2u);
  EXPECT_EQ(ShellExecuteAndWait(folder + L"\\readme.txt", L"", true, L"", kSwShowNormal, 1000),
            platform::kErrorNoAssociation);
}

TEST(RunDeElevatedAndWaitForTesting, MissingProgramAndExitCode) {
  unsigned code = 1234;
  // When the start fails, the exit-code out-parameter keeps its earlier 1234.
  EXPECT_EQ(RunDeElevatedAndWaitForTesting(L"C:\\absent\\prog.exe", L"", &code), 2u);
  EXPECT_EQ(code, 1234u);
  EXPECT_EQ(RunDeElevatedAndWaitForTesting(kFixture, L"exit 6", &code), 0u);
  EXPECT_EQ(code, 6u);
  // The out-parameter may be left out.
  EXPECT_EQ(RunDeElevatedAndWaitForTesting(kFixture, L"exit 6"), 0u);
}

TEST(LaunchProcess, StartsWithoutWaiting) {
  auto process = LaunchProcess(kFixture, L"exit 4");
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->Wait(10000));
  EXPECT_EQ(process->ExitCode(), 4u);
  // A program that cannot start yields an empty result.
  EXPECT_FALSE(LaunchProcess(L"C:\\absent.exe", L""));
}

TEST(RegisterComServer, RunsTheSystemToolWithTheWholePathAsOneArgument) {
  const auto record = testsupport::MakeTempDir("regsvr") / "runs.jsonl";
  const std::wstring tool = SystemToolPath(L"regsvr32.exe");
  // The tool's path comes from the System known folder, never from a search of the current folder.
  EXPECT_EQ(tool, platform::GetKnownFolder(platform::KnownFolder::System) + L"\\regsvr32.exe");

  // Without the tool in the system folder nothing runs, even with a copy planted in the current folder.
  const auto cwd = testsupport::MakeTempDir("download");
  PlantScriptedProgram(platform::WindowsPathOf(cwd / "regsvr32.exe"), {{"record", record.string()}});
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\x.dll", "library"));
  const auto old_cwd = std::filesystem::current_path();
  // With the current folder holding a planted copy that would record any run, the call must still
  // fail with 0xFFFFFFFF and record nothing.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(RegisterComServer(L"C:\\x.dll"), 0xFFFFFFFFu);
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(RecordedRuns(record).empty());

  // Now the tool sits in the system folder and exits with 5, which RegisterComServer passes back.
  PlantScriptedProgram(tool, {{"record", record.string()}, {"exit", 5}});
  // A path with spaces checks that it reaches the tool as one argument.
  const std::wstring library = L"C:\\Program Files\\Corvane\\ext menu.dll";
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Program Files\\Corvane"));
  ASSERT_TRUE(platform::WriteFileBytes(library, "library"));
  EXPECT_EQ(RegisterComServer(library), 5u);
  const auto runs = RecordedRuns(record);
  ASSERT_EQ(runs.size(), 1u);
  // The tool's program name, "/s" and the whole library path make three entries.
  EXPECT_EQ(runs[0].size(), 3u);
  EXPECT_EQ(runs[0][1], "/s");
  EXPECT_EQ(runs[0][2], "C:\\Program Files\\Corvane\\ext menu.dll");

  // The library becomes code in the tool: with root's rights, one another account can change is
  // never handed to it, nor one that is missing.
  EXPECT_EQ(RegisterComServer(L"C:\\Program Files\\Corvane\\absent.dll"), 0xFFFFFFFFu);
  // Only root can hand the folder to another account, so the check that such a library is refused
  // runs only then.
  if (geteuid() == 0) {
    ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
    const auto users = testsupport::MakeTempDir("users-library");
    std::ofstream(users / "ext.dll") << "library";
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RegisterComServer(platform::WindowsPathOf(users / "ext.dll")), 0xFFFFFFFFu);
  }
  // Still one run, so neither refused call started the tool.
  EXPECT_EQ(RecordedRuns(record).size(), 1u);
}

// A registration tool that hangs is waited for only as long as the setting says, and the log says so.
TEST(RegisterComServer, WaitsNoLongerThanItsSettingAndLogsTheTimeOut) {
  base::Logger::Instance().Open("kestrun_install");
  // The 300 ms limit is far below the tool's 4000 ms sleep.
  testsupport::UseSettings({{"machine", {{"register_com_server_timeout_ms", 300}}}});
  PlantScriptedProgram(SystemToolPath(L"regsvr32.exe"), {{"sleep_ms", 4000}, {"exit", 5}});
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\x.dll", "library"));
  EXPECT_EQ(RegisterComServer(L"C:\\x.dll"), platform::kStillActive);  // not 5: the wait ended first
  base::Logger::Instance().Close();
  // The log is closed before its file is read.
  const auto log = platform::ReadFileBytes(base::Logger::Instance().path()).value_or("");
  EXPECT_NE(log.find("regsvr32 of C:\\x.dll did not end within 300 ms"), std::string::npos) << log;
}

TEST(ProcessesByName, FindsEveryCopyWithoutRegardToCase) {
  const auto folder = testsupport::MakeTempDir("targets");
  const auto copy = folder / "KestrunProbeTarget.exe";
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, copy);
  auto first = LaunchProcess(platform::WindowsPathOf(copy), L"sleep 20000");
  auto second = LaunchProcess(platform::WindowsPathOf(copy), L"sleep 20000");
  ASSERT_TRUE(first && second);
  // The lower of the two ids is the one a single lookup must return.
  const auto lower = static_cast<std::uint32_t>(std::min(first->id(), second->id()));

  EXPECT_EQ(FindProcessIdByName(L"kestrunprobetarget.EXE"), lower);
  const auto handles = FindProcessIdsByName(L"KESTRUNPROBETARGET.exe");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(handles[0].id()), lower);
  // The first handle holds the lower id and is opened with full access.
  EXPECT_EQ(handles[0].access(), platform::PROCESS_ALL_ACCESS);

  EXPECT_EQ(FindProcessIdByName(L""), 0u);
  EXPECT_TRUE(FindProcessIdsByName(L"").empty());
  // The name must match in full, extension included, so a name without ".exe" finds nothing.
  EXPECT_EQ(FindProcessIdByName(L"KestrunProbeTarget"), 0u);
  EXPECT_TRUE(FindProcessIdsByName(L"NoSuchProgram.exe").empty());
  // Both children would sleep 20 s, so they are ended here.
  first->Terminate(1);
  second->Terminate(1);
}

}  // namespace
}  // namespace machine
