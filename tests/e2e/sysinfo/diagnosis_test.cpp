/*
 * Runs the diagnosis pipeline end to end with a scripted `journalctl` and fixture machine files.
 * The pipeline writes `diagnosis.log`, exports the two journals, copies logs, packs them flat into
 * a 7z archive, removes the work folder, and uploads the archive to a local back end.
 * `DiagnosisTest` fixes the archive and work paths inside the product temp folder. Its
 * `UseSettings` swaps the settings before each run, always replacing `journalctl` with a scripted
 * program. `DiagnosisLogTest` adds fake proc, sys and PCI-ID roots so the machine lines can be
 * predicted. `ArchiveNames` checks the packed result by listing the archive with the host's `7z`.
 */
#include "sysinfo/diagnosis.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/system_probe.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "sysinfo/machine_description.h"
#include "tests/support/sysinfo/diagnosis_setup.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

fs::path Host(std::wstring_view windows_path) { return platform::HostPath(windows_path); }

// Empty pieces between adjacent separators are kept, but an empty tail is dropped. For example
// "a\r\n\r\nb\r\n" split at "\r\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + separator.size()) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The names `7z l -slt` lists in the archive.
std::set<std::string> ArchiveNames(const fs::path& archive) {
  // Returns an empty set if `7z` cannot be started, so a missing tool shows up as a failed
  // comparison rather than a crash.
  platform::StartOptions options;
  options.argv = {L"7z", L"l", L"-slt", platform::WidenUtf8(archive.string())};
  options.application = platform::WindowsPathOf("/usr/bin/7z");
  options.capture_output = true;
  options.null_input = true;
  auto started = platform::StartProcess(options);
  if (!started.process) return {};
  const std::string listing = testing::ReadOutput(*started.process);
  started.process->Wait(platform::kWaitInfinite);
  std::set<std::string> names;
  bool in_items = false;
  for (const auto& line : Lines(listing, "\n")) {
    // In the `-slt` listing, a header block names the archive itself with "Path = " before the
    // dashes. Only the "Path = " lines after the dashes are entries.
    if (line == "----------") in_items = true;
    if (in_items && line.starts_with("Path = ")) names.insert(line.substr(7));
  }
  return names;
}

class DiagnosisTest : public ::testing::Test {
 protected:
  // The archive and work folder sit in the product temp folder. A test that switches user calls
  // this again so the paths follow the new profile.
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    temp_ = app::GetTempSubfolder(app::TempFolderId::kRoot);
    archive_ = platform::PathJoin(temp_, L"KestrunDiagnosis-1.7z");
    work_ = platform::PathJoin(temp_, L"KestrunDiagnosis");
  }
  // The settings of a run: the exporter, and `more` laid over them.
  void UseSettings(const nlohmann::json& exporter_script = {{"stdout", testing::kExportText}},
                   nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json settings = {{"platform", {{"journalctl", testing::ScriptedProgram("journalctl", exporter_script).string()}}}};
    settings.merge_patch(more);
    testsupport::UseSettings(settings);
  }

  std::wstring temp_, archive_, work_;
};

TEST_F(DiagnosisTest, BundleIsAFlatArchiveOfTheLogExportsAndCopies) {
  UseSettings();
  // The archive library goes into install 1's version folder, which is one place collection looks
  // for it.
  testing::PlaceArchiveLibrary(app::MultiInst::Instance().GetVersionFolder(1, true));
  // Left-overs of an earlier collection.
  WriteText(Host(archive_) / "old", "a folder where the archive goes");
  WriteText(Host(work_) / "stale.log", "stale");
  WriteText(Host(work_) / "sub/inner.log", "stale");
  // Sources and extra files.
  WriteText(Host(temp_) / "kestrun_install.log", "install lines\n");
  WriteText(Host(app::MultiInst::Instance().GetDataRoot()) / "Component/X/logs/a.log", "setup lines\n");
  const fs::path extras = testsupport::MakeTempDir("extras");
  fs::create_directories(extras / "folder");
  WriteText(extras / "small.bin", "");
  // The two sizes sit on either side of `kMaxExtraFileBytes`. A file of exactly the bound is
  // dropped, and so are the folder, the link and the missing path.
  fs::resize_file(extras / "small.bin", kMaxExtraFileBytes - 1);
  WriteText(extras / "big.bin", "");
  fs::resize_file(extras / "big.bin", kMaxExtraFileBytes);
  fs::create_symlink(extras / "small.bin", extras / "link.bin");
  std::vector<std::wstring> extra_files;
  for (const char* name : {"small.bin", "big.bin", "folder", "link.bin", "gone.bin"}) {
    extra_files.push_back(platform::WindowsPathOf(extras / name));
  }

  ASSERT_TRUE(CollectDiagnosis(archive_, extra_files));
  // The work folder is removed once the archive has been packed.
  EXPECT_FALSE(platform::PathExists(work_));
  // Every name is flat: the stale "sub/inner.log" is absent, and the copies keep their label
  // prefixes.
  EXPECT_EQ(ArchiveNames(Host(archive_)),
            (std::set<std::string>{"diagnosis.log", "Application.evtx", "System.evtx",
                                   "[temp-install]kestrun_install.log", "[setup-X]a.log", "small.bin"}));

  const fs::path out = testsupport::MakeTempDir("out");
  // Extracting the archive shows that the contents match their sources, not just the names.
  ASSERT_EQ(testsupport::RunQuiet({"7z", "x", "-o" + out.string(), Host(archive_).string()}), 0);
  EXPECT_EQ(ReadText(out / "[temp-install]kestrun_install.log"), "install lines\n");
  EXPECT_EQ(ReadText(out / "[setup-X]a.log"), "setup lines\n");
  EXPECT_EQ(ReadText(out / "System.evtx"), testing::kExportText);
  EXPECT_EQ(ReadText(out / "Application.evtx"), testing::kExportText);
  EXPECT_EQ(fs::file_size(out / "small.bin"), kMaxExtraFileBytes - 1);
  EXPECT_TRUE(ReadText(out / "diagnosis.log").starts_with("CPU: "));
}

// With the library nowhere to be found, collection fails and leaves neither the work folder nor an
// archive behind. Once the library is placed in the trusted install-resources folder, collection
// succeeds.
TEST_F(DiagnosisTest, ArchiveLibraryFromTheInstallerResourcesOrNone) {
  UseSettings();
  WriteText(Host(temp_) / "kestrun_install.log", "install lines\n");
  EXPECT_FALSE(CollectDiagnosis(archive_, {}));
  EXPECT_FALSE(platform::PathExists(work_));
  EXPECT_FALSE(platform::PathExists(archive_));

  testing::PlaceArchiveLibrary(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources));
  EXPECT_TRUE(CollectDiagnosis(archive_, {}));
  EXPECT_TRUE(ArchiveNames(Host(archive_)).contains("[temp-install]kestrun_install.log"));
  EXPECT_FALSE(platform::PathExists(work_));
}

// The user's temporary folder holds the user's own copy of the codec library: an elevated collection
// packs with the administrator's copy and never loads the user's.
TEST_F(DiagnosisTest, AnElevatedCollectionNeverLoadsTheUsersCodecLibrary) {
  // The test needs root so that the user's files can belong to another account than the one
  // collecting.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  platform::LayOutSandbox();
  // The user's folder paths depend on the account now in use, so `SetUp` runs again.
  SetUp();  // the paths of the user's folders
  UseSettings();
  WriteText(Host(temp_) / "kestrun_install.log", "install lines\n");
  const fs::path users_copy = Host(app::GetTempSubfolder(app::TempFolderId::kInstallResources)) / "7za.dll";
  fs::copy_file(KESTRUN_PLANTED_LIBRARY, users_copy);
  // The planted copy is given to an unprivileged owner so it counts as the user's file.
  ASSERT_EQ(::chown(users_copy.c_str(), 65534, 65534), 0);
  // With only the user's copy present, collection fails instead of falling back to that copy. The
  // planted library would leave "planted.jsonl" behind if it had been loaded.
  EXPECT_FALSE(CollectDiagnosis(archive_, {}));
  EXPECT_FALSE(fs::exists(testsupport::SandboxRoot() / "planted.jsonl")) << ReadText(testsupport::SandboxRoot() / "planted.jsonl");

  testing::PlaceArchiveLibrary(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources));
  EXPECT_TRUE(CollectDiagnosis(archive_, {}));
  EXPECT_TRUE(ArchiveNames(Host(archive_)).contains("[temp-install]kestrun_install.log"));
}

TEST_F(DiagnosisTest, OnlyRegularFilesArePacked) {
  const fs::path dir = testsupport::MakeTempDir("listing");
  WriteText(dir / "file", "x");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  std::vector<std::wstring> files;
  // Only "file" survives: the directory, the symbolic link to a regular file and the missing path
  // are all left out.
  for (const char* name : {"file", "folder", "link", "gone"}) AddRegularFile(platform::WindowsPathOf(dir / name), files);
  EXPECT_EQ(files, std::vector<std::wstring>{platform::WindowsPathOf(dir / "file")});
}

TEST_F(DiagnosisTest, AFailingExportIsPrintedAndTheCollectionGoesOn) {
  struct Case {
    const char* what;
    nlohmann::json script;
    nlohmann::json platform;
    unsigned code;
  } cases[] = {{"the exporter fails", {{"exit", 1}}, nlohmann::json::object(), 31},
               {"no exporter", {{"exit", 1}}, {{"journalctl", "/nonexistent/journalctl"}}, 2},
               // A journal program held (as the user may hold its own process) ends at the bound.
               {"the exporter never ends", {{"stdout", testing::kExportText}, {"sleep_ms", 600000}},
                {{"journal_export_ms", 300}}, 31}};
  testing::PlaceArchiveLibrary(app::MultiInst::Instance().GetVersionFolder(1, true));
  for (const auto& c : cases) {
    UseSettings(c.script, {{"platform", c.platform}});
    ::testing::internal::CaptureStdout();
    const bool packed = CollectDiagnosis(archive_, {});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(packed) << c.what;
    const std::string line = fmt::format("EvtExportLog failed for initial export with {}.\n", c.code);
    // The line is printed twice, once for each journal export.
    EXPECT_EQ(printed, line + line) << c.what;
    // A failed export adds no `.evtx` file, and the bundle still holds `diagnosis.log`.
    EXPECT_EQ(ArchiveNames(Host(archive_)), std::set<std::string>{"diagnosis.log"}) << c.what;
  }
}

TEST_F(DiagnosisTest, ExportsAskTheJournalsForTheLast72Hours) {
  const fs::path calls = testsupport::MakeTempDir("calls") / "calls.jsonl";
  // The "record" key makes the scripted program append its argv, one JSON line per call, to the
  // calls file.
  UseSettings({{"stdout", testing::kExportText}, {"record", calls.string()}});
  const fs::path work = testsupport::MakeTempDir("work");
  ExportEventLogs(platform::WindowsPathOf(work));
  EXPECT_EQ(ReadText(work / "Application.evtx"), testing::kExportText);
  EXPECT_EQ(ReadText(work / "System.evtx"), testing::kExportText);

  const auto lines = Lines(ReadText(calls), "\n");
  ASSERT_EQ(lines.size(), 2u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (size_t i = 0; i < 2; ++i) {
    const auto argv = nlohmann::json::parse(lines[i]);
    // The argv layout is the user or system journal at index 1, the export format at index 4, and
    // the start time at index 5.
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[1], i == 0 ? "--user" : "--system");
    EXPECT_EQ(argv[4], "--output=export");
    const std::string since = argv[5];
    ASSERT_TRUE(since.starts_with("--since=@")) << since;
    // The value after "--since=@" is in epoch seconds: 259200 is 72 × 3600. A 60-second margin
    // covers the time between the call and this check.
    EXPECT_NEAR(std::stoll(since.substr(9)), now - 259200, 60);
  }
}

// A machine of fixture files: its CPU times, memory and two adapters of one name; no processes.
class DiagnosisLogTest : public DiagnosisTest {
 protected:
  // The two PCI devices share one vendor and device ID, so the log names the adapter only once.
  // Class 0x030000 marks both as display devices.
  void SetUp() override {
    DiagnosisTest::SetUp();
    proc_ = testsupport::MakeTempDir("proc");
    const fs::path sys = testsupport::MakeTempDir("sys");
    const fs::path ids = testsupport::MakeTempDir("ids") / "pci.ids";
    WriteText(ids, "10de  Vendor\n\t2504  Twin Card\n");
    for (const char* address : {"0000:01:00.0", "0000:02:00.0"}) {
      const fs::path device = sys / "bus/pci/devices" / address;
      WriteText(device / "class", "0x030000\n");
      WriteText(device / "vendor", "0x10de\n");
      WriteText(device / "device", "0x2504\n");
    }
    WriteText(proc_ / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    SetCpuTimes(100, 150, 750);
    UseSettings({{"stdout", testing::kExportText}},
                {{"platform", {{"proc_root", proc_.string()}, {"sys_root", sys.string()}, {"pci_ids", ids.string()}}}});
  }
  // Writes a cpu line of user, nice, system and idle ticks followed by zeros. The busy share comes
  // from user plus system.
  void SetCpuTimes(int user, int system, int idle) {
    WriteText(proc_ / "stat", fmt::format("cpu  {} 0 {} {} 0 0 0 0 0 0\nbtime 1700000000\n", user, system, idle));
  }

  fs::path proc_;
};

// The first log sees 100+150 busy out of 1000 ticks, which gives 25. After the change the second
// log sees 200+200 busy out of 800 more ticks, which gives 50, so the load is measured since the
// previous log.
TEST_F(DiagnosisLogTest, LinesInOrderWithTheSystemLoadSinceTheLastLog) {
  auto& inst = app::MultiInst::Instance();
  const fs::path work = testsupport::MakeTempDir("work");
  WriteDiagnosisLog(platform::WindowsPathOf(work));
  SetCpuTimes(300, 350, 1150);  // 800 more ticks, 400 of them idle
  const fs::path second = testsupport::MakeTempDir("second");
  WriteDiagnosisLog(platform::WindowsPathOf(second));

  int vendor = 0;
  std::string brand;
  machine::GetCpuVendor(vendor, brand);
  std::vector<std::string> expected = {
      "CPU: " + brand,
      "windows version: " + machine::GetOsVersion(),
      "GPU: ",
      "Twin Card",
      "MainVersion: " + base::WideToUtf8(inst.GetVersion()),
      "KestrunVersion: " + base::WideToUtf8(inst.GetInstalledVersion(1)),
      "ImageVersion: " + base::WideToUtf8(inst.GetInstalledVersion(3)),
      "KobuxVersion: " + base::WideToUtf8(inst.GetInstalledVersion(2)),
      "GUID: " + VwmiciOaohim::YhjqrtOzujbxRv(),
      "ChannelId: 2000",
      "env detect desc: ",
  };
  // Each env value is converted to ANSI and split at bare LF, matching how the test splits the log
  // text below.
  for (const auto& [key, value] : GetEnvDetectDesc()) {
    for (const auto& line : Lines(base::WideToAnsi(key + L": " + value), "\n")) expected.push_back(line);
  }
  // With no processes in the fake proc root, each listed program is reported as cpu -1 and memory
  // 0.
  expected.insert(expected.end(), {"KobuxHeadless.exe cpu:-1 private memory:0", "Kestrun.exe cpu:-1 private memory:0",
                                   "KestrunStore.exe cpu:-1 private memory:0", "system cpu usage:25"});
  const std::string first_text = ReadText(work / "diagnosis.log");
  EXPECT_TRUE(first_text.ends_with("\r\n"));
  // Split at CR LF only: the adapter descriptions of the env lines are joined by a bare LF.
  std::vector<std::string> first;
  for (const auto& line : Lines(first_text, "\r\n")) {
    for (const auto& part : Lines(line, "\n")) first.push_back(part);
  }
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(ReadText(second / "diagnosis.log").ends_with("\r\nsystem cpu usage:50\r\n"));

  // The Chinese keys are in the ANSI code page 936.
  EXPECT_NE(first_text.find("\r\n\xB2\xD9\xD7\xF7\xCF\xB5\xCD\xB3: Microsoft Windows"), std::string::npos);
}

// Four copies of the fixture program are started: two are de-elevated, and one sleeps outside the
// product folder. Five matching lines are expected: one per listed program, in a fixed order, plus
// system usage.
TEST_F(DiagnosisTest, ProcessLinesOfTheRunningProductAndItsChatHost) {
  UseSettings();
  const std::wstring product = app::MultiInst::Instance().GetInstallFolder(1, true);
  // Creates the parent folders first, because a fresh sandbox has no install folder yet.
  const auto place = [](const std::wstring& path) {
    EXPECT_TRUE(platform::CreateDirectories(platform::PathParent(path)));
    fs::copy_file(KESTRUN_FIXTURE_PROGRAM, Host(path));
    return path;
  };
  struct Child {
    std::wstring path;
    std::wstring arguments;
    bool de_elevated;
  } children[] = {
      {place(platform::PathJoin(product, L"Kestrun.exe")), L"sleep 30000", true},
      {place(platform::PathJoin(product, L"KestrunStore.exe")), L"spin 30000", false},
      {place(platform::PathJoin(product, L"chat\\TalkivAppHost.exe")), L"sleep 30000", true},
      {place(L"C:\\Other\\TalkivAppHost.exe"), L"sleep 30000", false},
  };
  std::vector<platform::Process> running;
  for (const auto& child : children) {
    platform::StartOptions options;
    options.command_line = L"\"" + child.path + L"\" " + child.arguments;
    options.de_elevated = child.de_elevated;
    options.null_input = true;
    auto started = platform::StartProcess(options);
    ASSERT_TRUE(started.process) << started.error;
    running.push_back(std::move(*started.process));
  }

  const std::regex measured(R"((\S+) cpu:(-?\d+) private memory:(\d+))");
  // On a loaded machine one sampling window may give the spinning store too little time to show a
  // whole percent: the log is written again until it does, within the children's life.
  fs::path work;
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    work = testsupport::MakeTempDir("work");
    WriteDiagnosisLog(platform::WindowsPathOf(work));
    lines.clear();
    for (const auto& line : Lines(ReadText(work / "diagnosis.log"), "\r\n")) {
      if (line.find(".exe cpu:") != std::string::npos || line.starts_with("system cpu usage:")) lines.push_back(line);
    }
    std::smatch store;
    // The loop stops as soon as the shape is wrong or the spinning process shows a whole percent.
    // It repeats only while that process reads 0%, until the deadline.
    if (lines.size() != 5u || !std::regex_match(lines[2], store, measured) || std::stoi(store[2]) > 0) break;
  } while (std::chrono::steady_clock::now() < deadline);
  // The children are ended before any assert, so a failing check does not leave 30-second
  // processes running.
  for (auto& process : running) process.Terminate(1);

  ASSERT_EQ(lines.size(), 5u) << ReadText(work / "diagnosis.log");
  const char* names[] = {"KobuxHeadless.exe", "Kestrun.exe", "KestrunStore.exe", "TalkivAppHost.exe"};
  for (size_t i = 0; i < 4; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, measured)) << lines[i];
    EXPECT_EQ(match[1], names[i]);
    const int cpu = std::stoi(match[2]);
    const auto memory = std::stoull(match[3]);
    // The first listed program was never started, so it gets the not-running values.
    if (i == 0) {
      EXPECT_EQ(lines[i], "KobuxHeadless.exe cpu:-1 private memory:0");
    } else {
      EXPECT_GE(cpu, 0) << lines[i];
      EXPECT_GT(memory, 0u) << lines[i];
    }
    if (i == 2) {
      EXPECT_GT(cpu, 0) << "the spinning store";
    }
  }
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(system cpu usage:\d+)"))) << lines[4];
}

TEST_F(DiagnosisTest, UploadPostsTheArchiveUnderTheRemotePath) {
  testing::DiagnosisBackEnd back_end;
  UseSettings({{"stdout", testing::kExportText}}, {{"net", back_end.NetSettings()}});
  // The explicit length of 16 keeps the embedded NUL and the bytes after it.
  const std::string bytes("7z\xBC\xAF\x27\x1C\0\4archive", 16);
  WriteText(Host(archive_), bytes);
  const std::string remote = "kestrun/diagnosis/2026/12/13/0123456789abcdef0123456789abcdef/17000000000000000.7z";

  // A successful upload leaves `message` empty.
  const DiagnosisUploadResult result = Upload(remote, archive_);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.message.empty());
  const auto uploads = back_end.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The remote path travels in the query string, and the archive is sent as a form part.
  EXPECT_EQ(uploads[0].target, "/upload/callback_log?remote_path=" + remote);
  const auto& parts = uploads[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  // The part names include the trailing colon, just as the back end received them.
  EXPECT_EQ(parts.find("cache-control:")->second.content, "no-cache");
  EXPECT_EQ(parts.find("content-type:")->second.content, "multipart/form-data");
  EXPECT_EQ(parts.find("file")->second.filename, "data");
  EXPECT_EQ(parts.find("file")->second.content, bytes);
  // The devserver keeps what came.
  EXPECT_EQ(ReadText(back_end.upload_dir() / "1.7z"), bytes);
  const auto record = nlohmann::json::parse(ReadText(back_end.upload_dir() / "1.json"));
  EXPECT_EQ(record["query"], "remote_path=" + remote);
  EXPECT_EQ(record["fields"], (nlohmann::json{{"cache-control:", "no-cache"}, {"content-type:", "multipart/form-data"}}));
}

TEST_F(DiagnosisTest, UploadOutcomesByStatusAndTransport) {
  // The logger is opened so the failure lines go to a file that is read after `Close`.
  ASSERT_TRUE(base::Logger::Instance().Open("kestrun_install"));
  WriteText(Host(archive_), "archive");
  struct Case {
    int status;  // 0: nothing listens
    bool success;
  } cases[] = {{399, true}, {400, false}, {0, false}};
  for (const auto& c : cases) {
    devserver::ApiScript script;
    script.upload_status = c.status;
    testing::DiagnosisBackEnd back_end(script);
    nlohmann::json net = back_end.NetSettings();
    // Pointing the production host at a closed port makes the request fail in transport, with no
    // HTTP status.
    if (c.status == 0) net["production_host"] = "127.0.0.1:" + std::to_string(devserver::ClosedPort());
    UseSettings({{"stdout", testing::kExportText}}, {{"net", net}});
    EXPECT_EQ(Upload("kestrun/diagnosis/x.7z", archive_).success, c.success) << c.status;
  }
  // No archive: no request at all.
  testing::DiagnosisBackEnd back_end;
  UseSettings({{"stdout", testing::kExportText}}, {{"net", back_end.NetSettings()}});
  // A missing archive fails before any request is made, and it writes no "upload diagnosis fail"
  // line. That is why exactly two such lines are expected.
  EXPECT_FALSE(Upload("kestrun/diagnosis/x.7z", platform::PathJoin(temp_, L"none.7z")).success);
  EXPECT_TRUE(back_end.Uploads().empty());

  base::Logger::Instance().Close();
  std::vector<std::string> failures;
  for (const auto& line : Lines(ReadText(Host(base::Logger::Instance().path())), "\n")) {
    if (line.find("upload diagnosis fail") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("upload diagnosis fail, error code [0], http code [400]"), std::string::npos) << failures[0];
  // A transport failure logs a non-zero error code with http code 0, while the 400 case logs error
  // code 0 with the status.
  EXPECT_NE(failures[1].find("upload diagnosis fail, error code [7], http code [0]"), std::string::npos) << failures[1];
}

}  // namespace
}  // namespace sysinfo
