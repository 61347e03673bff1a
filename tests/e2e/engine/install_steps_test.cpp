// The install stage against the fixture channel's real archives: the codec library written out of
// this program's resources, extraction by the real codec, the setup programs run as children, and
// the sandbox's registry. Waits run on a short clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_settings.h"
#include "app/multi_inst.h"
#include "archive/bit7z.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/component_swap.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "engine/shell_registry/uninstall_entry.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_by_id.h"
#include "platform/registry.h"
#include "sandbox_env.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tests/support/platform/injected_faults.h"
#include "tools/devserver/devserver.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using net::data::Component;
using nlohmann::json;

const fs::path kChannel = KESTRUN_FIXTURE_CHANNEL;
const std::wstring kDownloads = L"C:\\KestrunDownloads";
const std::wstring kData = L"C:\\KestrunData";
const std::wstring kInstallPath = L"C:\\Program Files\\Kestrun";

// The install steps of a real work object, reachable from the test.
class StepsInstall : public Install {
 public:
  using Install::ArchiveMd5;
  using Install::Download;
  using Install::Install;
  using Install::InstallComps;
  using Install::InstallStage;
  using Install::RegisterUninstall;
  using Install::ReleaseUnzipTool;
  using Install::SetAutoStartSwitch;
  using Install::SetComponents;
  using Install::SetMainVersion;
  using Install::SetPostRegistry;
  using Install::SetPreRegistry;

  // Each test is a run of its own, but the process's mark is used up by the first run that marks:
  // this run marks with a counter of its own.
  void MarkOemCounter() override { OemCounter().Mark("lmr"); }
};

// The archive `file` of the channel (or of its faults) copied into the download folder as the
// archive of a component named `name`, with its MD5.
Component Stage(const fs::path& file, const std::string& name, ComponentType type) {
  Component component;
  component.name = name;
  component.type = type;
  const std::wstring target = platform::PathJoin(kDownloads, base::Utf8ToWide(name + ".7z"));
  platform::CreateDirectories(kDownloads);
  fs::copy_file(file, platform::HostPath(target), fs::copy_options::overwrite_existing);
  component.md5 = base::Md5HexOfFile(target).value();
  component.size = static_cast<std::int64_t>(fs::file_size(file));
  return component;
}

std::vector<Component> ChannelComponents() {
  std::vector<Component> components;
  for (const auto& [name, type] : {std::pair{"KestrunStore", ComponentType::kStoreClient},
                                   std::pair{"KestrunEngine", ComponentType::kVirtualizationEngine},
                                   std::pair{"KestrunAndroid", ComponentType::kAndroidSubsystem}}) {
    components.push_back(Stage(kChannel / (std::string(name) + ".7z"), name, type));
  }
  return components;
}

// Every call of a component's setup program: {"argv": [...], "cwd": ...}.
std::vector<json> SetupCalls(const std::string& component) {
  std::vector<json> calls;
  std::ifstream in(testsupport::SandboxRoot() / "fixture-records" / (component + "-Setup.exe.jsonl"));
  for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  return calls;
}

std::vector<std::string> Options(const json& call) {
  const auto argv = call["argv"].get<std::vector<std::string>>();
  return {argv.begin() + 1, argv.end()};
}

std::wstring Folder(const std::string& component) { return kData + L"\\Component\\" + base::Utf8ToWide(component); }

std::wstring Root() { return app::MultiInst::Instance().GetPath(0); }

const std::wstring kUninstallRoot = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::wstring kUninstallEntry = kUninstallRoot + L"Kestrun";

class InstallStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartFreshLog();
    app::MultiInst::Instance().Init(L"Kestrun");
    ClearWhatRunsLeave();
    net::SetEventReporter(reporter_);
    EngineTimings timings;
    timings.file_landed_poll = std::chrono::milliseconds(20);
    SetTimingsForTesting(timings);
    testsupport::UseSettings({{"app", {{"main_version_retry_ms", 20}}}});
    auto& config = app::GetGlobalConfig();
    config.error_code = 0;
    config.detail_code_0 = 0;
    config.install_action = 2;
    config.install_ui = 0;
    config.ctrl_flags = 0;
    config.SetDownloadDirectoryForTesting(kDownloads);
    config.SetDataDirectoryForTesting(kData);
    config.SetInstallDirectoryForTesting(kInstallPath);
    config.SetMainVersion("5.2.0.1");
    config.SetExperimentId("exp-7");
    config.UpdateInstallConfig([](app::InstallConfig& c) {
      c.client_type = -1;
      c.auto_start_market = 1;
      c.channel_id = 77;
    });
  }
  void TearDown() override {
    platform::testing::ClearRegistryFaults();
    net::SetEventReporter(nullptr);
  }

  // The tests share one sandbox: each starts without the folders, registry keys and setup program
  // records that an earlier one's run left, and with the codec library's folder free.
  static void ClearWhatRunsLeave() {
    for (const std::wstring& folder :
         {kDownloads, kData, app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources)}) {
      // By the host's removal: a test leaves a chain of folders deeper than the layer's removal goes.
      fs::remove_all(platform::HostPath(folder));
    }
    for (const char* records : {"fixture-records", "fixture-holds"}) {
      fs::remove_all(testsupport::SandboxRoot() / records);
    }
    for (const platform::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      base::RegDeleteKeyTree(hive, Root());
    }
    for (const wchar_t* entry : {L"Kestrun", L"Kestrun-ms"}) {
      base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, kUninstallRoot + entry);
    }
    base::RegDeleteKeyTree(base::HKEY_CLASSES_ROOT, L"Kestrun");
  }

  std::shared_ptr<StepsInstall> Make(std::vector<Component> components) {
    auto work = std::make_shared<StepsInstall>(std::weak_ptr<IInstallNotify>());
    work->SetComponents(std::move(components));
    return work;
  }

  std::vector<std::string> ReportNames() const {
    std::vector<std::string> names;
    for (const auto& event : reporter_->Events()) names.push_back(event.name);
    return names;
  }

  std::shared_ptr<net::testing::RecordingEventReporter> reporter_ =
      std::make_shared<net::testing::RecordingEventReporter>();
};

std::uint64_t Qword(platform::HKEY hive, const std::wstring& key, const std::wstring& name) {
  return base::RegGetQword(hive, key, name, 0xDEAD);
}
std::wstring Text(platform::HKEY hive, const std::wstring& key, const std::wstring& name) {
  return base::RegGetString(hive, key, name, L"<absent>");
}

TEST_F(InstallStepsTest, WholeStageInstallsTheChannel) {
  auto work = Make(ChannelComponents());
  ASSERT_EQ(work->InstallStage(), kSuccess) << app::GetGlobalConfig().GetErrorMessage();

  // Files, with the programs still executable.
  for (const auto* file : {L"Setup.exe", L"Uninstall.exe", L"KestrunLauncher.exe", L"resources\\icon\\apk.ico"}) {
    EXPECT_TRUE(platform::IsRegularFile(Folder("KestrunStore") + L"\\" + file));
  }
  for (const char* name : {"KestrunEngine", "KestrunAndroid"}) {
    const fs::path setup = platform::HostPath(Folder(name) + L"\\Setup.exe");
    struct stat st {};
    ASSERT_EQ(stat(setup.c_str(), &st), 0) << name;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << name;
  }

  // Each setup program ran once, with the options in key order and the installer's working folder.
  const std::vector<std::string> plain = {"--install", "1", "--no-create-desktop-link", "1",
                                          "--no-create-start-menu-link", "1"};
  for (const char* name : {"KestrunStore", "KestrunEngine", "KestrunAndroid"}) {
    const auto calls = SetupCalls(name);
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(Options(calls[0]), plain) << name;
    EXPECT_EQ(calls[0]["cwd"], fs::current_path().string()) << name;
  }

  // Registry values before and after the components.
  const std::wstring root = Root();
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, root, L"InstallPath"), kInstallPath);
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, root, L"KestrunData"), kData);
  EXPECT_EQ(Qword(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetPath(1), L"BrandCode"), 0u);
  EXPECT_EQ(Qword(base::HKEY_LOCAL_MACHINE, root, L"ClientType"), 0u);
  EXPECT_EQ(Qword(base::HKEY_CURRENT_USER, root, L"ClientType"), 0u);
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, root, L"ExperimentId"), L"exp-7");
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, root, L"Version"), L"5.2.0.1");
  EXPECT_EQ(Text(base::HKEY_CURRENT_USER, root, L"Version"), L"5.2.0.1");
  EXPECT_EQ(Qword(base::HKEY_LOCAL_MACHINE, app::MultiInst::Instance().GetStoreSettingsKeyPath(), L"KestrunAutoStartSwitch"), 1u);
  EXPECT_EQ(app::GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(Qword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter"), 1u);

  // The uninstall entry of the store variant and the URL scheme, for the store's product folder.
  const std::wstring product = app::MultiInst::Instance().GetInstallFolder(1, false);
  const std::wstring& uninstall = kUninstallEntry;
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, uninstall, L"DisplayIcon"), product + L"\\Uninstall.exe");
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, uninstall, L"DisplayName"), L"CorvaneLumora");
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, uninstall, L"DisplayVersion"), L"5.2.0.1");
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, uninstall, L"UninstallString"),
            L"\"" + product + L"\\Uninstall.exe\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L""), L"Kestrun class");
  EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol"), product + L"\\KestrunLauncher.exe");
  EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun\\shell\\open\\command", L""),
            L"\"" + product + L"\\KestrunLauncher.exe\" \"%1\"");

  // The archives stay; the engine's install is reported; no component is left current.
  for (const char* name : {"KestrunStore", "KestrunEngine", "KestrunAndroid"}) {
    EXPECT_TRUE(platform::PathExists(kDownloads + L"\\" + base::Utf8ToWide(name) + L".7z")) << name;
  }
  const auto names = ReportNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "engine_installed"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "installer_stage"), 6);
  EXPECT_EQ(app::GetGlobalConfig().GetCurrentComponent(), "");
}

TEST_F(InstallStepsTest, SetupOptionsFollowTheComponentAndTheConfiguration) {
  struct Case {
    ComponentType type;
    std::int32_t ctrl_flags;
    std::int32_t auto_start_market;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {ComponentType::kStoreClient, 2, 0,
       {"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
        "--no-create-start-menu-link", "1"}},
      {ComponentType::kStoreClient, 0, 1,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
      {ComponentType::kVirtualizationEngine, 2, 0,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "", "--no-create-start-menu-link", "1"}},
      {ComponentType::kVirtualizationEngine, 3, 1,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
  };
  for (const Case& c : cases) {
    const std::string name = c.type == ComponentType::kStoreClient ? "KestrunStore" : "KestrunEngine";
    fs::remove(testsupport::SandboxRoot() / "fixture-records" / (name + "-Setup.exe.jsonl"));
    auto& config = app::GetGlobalConfig();
    config.ctrl_flags = c.ctrl_flags;
    config.UpdateInstallConfig([&](app::InstallConfig& ic) { ic.auto_start_market = c.auto_start_market; });
    auto work = Make({Stage(kChannel / (name + ".7z"), name, c.type)});
    ASSERT_TRUE(work->ReleaseUnzipTool());
    ASSERT_TRUE(work->InstallComps()) << config.GetErrorMessage();
    const auto calls = SetupCalls(name);
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(Options(calls[0]), c.options) << name << " flags " << c.ctrl_flags << " market " << c.auto_start_market;
  }
}

// Each failure ends the stage with its result code and message, and rolls the registry root back.
TEST_F(InstallStepsTest, FailuresEndTheStageWithTheirCause) {
  const fs::path faults = kChannel / "faults";
  const std::string corrupt_message = [&] {
    const bit7z::Bit7zLibrary library(platform::WindowsPathOf("/usr/lib/p7zip/7z.so"));
    try {
      bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip)
          .extract(platform::WindowsPathOf(faults / "corrupt.7z"), platform::WindowsPathOf(testsupport::MakeTempDir("c")));
    } catch (const bit7z::BitException& e) {
      return std::string(e.what());
    }
    return std::string("extracted");
  }();
  struct Case {
    std::string archive;  // under faults/
    ComponentType type;
    InstErrorCode code;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"KestrunStoreNoIcon.7z", ComponentType::kStoreClient, kFileMissing, "apk.ico"},
      {"KestrunEngineSetupFails.7z", ComponentType::kVirtualizationEngine, kSetupFailed, ""},
      {"corrupt.7z", ComponentType::kVirtualizationEngine, kExtractFailed, corrupt_message},
      {"truncated.7z", ComponentType::kAndroidSubsystem, kExtractFailed, ""},
      {"encrypted.7z", ComponentType::kAndroidSubsystem, kExtractFailed, ""},
      {"dotdot.7z", ComponentType::kAndroidSubsystem, kExtractFailed, ""},
      {"absolute.7z", ComponentType::kAndroidSubsystem, kExtractFailed, ""},
      {"link.7z", ComponentType::kAndroidSubsystem, kExtractFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto& config = app::GetGlobalConfig();
    config.error_code = 0;
    config.detail_code_0 = 0;
    config.SetErrorMessages({}, {}, {});
    const std::string name = "Faulty" + std::to_string(&c - cases.data());
    // A file left in the folder by an earlier try is gone after the first attempt.
    platform::CreateDirectories(Folder(name));
    platform::WriteFileBytes(Folder(name) + L"\\stale.txt", "stale");

    auto work = Make({ChannelComponents()[0], Stage(faults / c.archive, name, c.type)});
    EXPECT_EQ(work->InstallStage(), c.code);
    EXPECT_EQ(config.error_code.load(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(config.GetErrorMessage(), c.message);
    }
    if (c.code == kSetupFailed) {
      EXPECT_EQ(config.detail_code_0.load(), 3);
    }
    EXPECT_EQ(config.GetCurrentComponent(), name);
    EXPECT_FALSE(platform::PathExists(Folder(name) + L"\\stale.txt"));
    // The roll-back removed what the run extracted, the component installed before included; the
    // archives stay.
    EXPECT_FALSE(platform::PathExists(Folder("KestrunStore")));
    EXPECT_FALSE(platform::PathExists(Folder(name)));
    EXPECT_TRUE(platform::PathExists(kDownloads + L"\\KestrunStore.7z"));
    // Nothing beside the folder, and no link inside it.
    EXPECT_FALSE(platform::PathExists(kData + L"\\Component\\x"));
    EXPECT_FALSE(platform::PathExists(Folder(name) + L"\\link"));
    EXPECT_FALSE(fs::exists(kChannel.string() + ".staging"));
    // The roll-back removed the product's registry root.
    EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, Root(), L"InstallPath"), L"<absent>");
    if (c.type == ComponentType::kVirtualizationEngine) {
      const auto names = ReportNames();
      EXPECT_NE(std::find(names.begin(), names.end(), "engine_install_failed"), names.end());
    }
  }
  // Each archive that cannot be extracted is tried three times.
  EXPECT_EQ(testing::Occurrences(testing::ReadLog(), "extract file fail, error code: "), 3u * 6u);
}

// The files below a folder with their bytes, by their path below it.
std::map<std::string, std::string> FilesBelow(const std::wstring& folder) {
  std::map<std::string, std::string> files;
  const fs::path host = platform::HostPath(folder);
  if (!fs::exists(host)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(host)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), host).string()] = bytes.str();
  }
  return files;
}

// On a machine an earlier install left (the user then deleted its own "Version", so that the run
// installs again), a run that fails after a component's new folder took its place leaves every
// component folder as the earlier install had it; a run that succeeds leaves only its own.
TEST_F(InstallStepsTest, AnEarlierInstallsFoldersStayUntilTheRunSucceeds) {
  testing::LeaveStoreInstalled();
  ASSERT_TRUE(base::RegRemoveValue(Root(), {L"Version"}));
  const std::map<std::string, std::string> earlier = {{"earlier.txt", "earlier"}, {"sub/Setup.exe", "old"}};
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the engine's setup fails" : "the run succeeds");
    std::vector<Component> components = ChannelComponents();
    if (fails) {
      components[1] = Stage(kChannel / "faults" / "KestrunEngineSetupFails.7z", "KestrunEngine",
                            ComponentType::kVirtualizationEngine);
    }
    for (const Component& component : components) {
      ASSERT_TRUE(platform::RemoveAll(Folder(component.name)));
      for (const auto& [name, bytes] : earlier) {
        std::wstring path = Folder(component.name) + L"\\" + base::Utf8ToWide(name);
        std::replace(path.begin(), path.end(), L'/', L'\\');
        platform::CreateDirectories(platform::PathParent(path));
        ASSERT_TRUE(platform::WriteFileBytes(path, bytes));
      }
    }
    EXPECT_EQ(Make(components)->InstallStage(), fails ? kSetupFailed : kSuccess);
    for (const Component& component : components) {
      SCOPED_TRACE(component.name);
      const auto files = FilesBelow(Folder(component.name));
      if (fails) {
        EXPECT_EQ(files, earlier);
      } else {
        EXPECT_EQ(files.count("earlier.txt"), 0u);
        EXPECT_EQ(files.count("Setup.exe"), 1u);
      }
      EXPECT_FALSE(platform::PathExists(StagedComponentFolder(Folder(component.name))));
    }
  }
}

// A run killed at any instant leaves at a component's name the earlier folder or the run's whole
// new one; the next run's start puts the earlier one back unless the run had written its last
// value, and removes what was staged beside it.
TEST_F(InstallStepsTest, TheNextRunPutsBackWhatAKilledRunSetAside) {
  const std::wstring folder = Folder("KestrunStore");
  const std::wstring staged = StagedComponentFolder(folder);
  struct Row {
    const char* killed;
    bool swapped;
    bool committed;
    bool roots_left;  // the record of the registry roots is left: "Version" was not written
    const char* left;  // the file found at the component's name afterwards
  };
  const Row rows[] = {
      {"during the extraction", false, false, false, "earlier.txt"},
      {"after the exchange", true, false, false, "earlier.txt"},
      {"after the record's commit, before the last write", true, true, true, "earlier.txt"},
      {"after the last write", true, true, false, "new.txt"},
  };
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.killed);
    ASSERT_TRUE(platform::RemoveAll(folder));
    ASSERT_TRUE(platform::CreateDirectories(folder));
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\earlier.txt", "earlier"));
    {
      ComponentSwaps run;  // dropped without its roll-back, as a kill leaves it
      ASSERT_TRUE(run.Begin(folder, true));
      ASSERT_TRUE(platform::CreateDirectories(staged));
      ASSERT_TRUE(platform::WriteFileBytes(staged + L"\\new.txt", "new"));
      if (row.swapped) {
        ASSERT_TRUE(run.SwapIn(folder));
      }
      if (row.committed) {
        ASSERT_TRUE(run.Commit());
      }
    }
    if (row.roots_left) {
      ASSERT_TRUE(KeepRegistryRoots({{base::HKEY_LOCAL_MACHINE, root, base::RegCopyTree(base::HKEY_LOCAL_MACHINE, root)}}));
    }
    PutBackLeftComponentSwaps();
    ASSERT_TRUE(ForgetRegistryRoots());
    EXPECT_EQ(FilesBelow(folder).size(), 1u);
    EXPECT_TRUE(platform::PathExists(folder + L"\\" + base::Utf8ToWide(row.left)));
    EXPECT_FALSE(platform::PathExists(staged));
    // Nothing is left to put back: a later start changes nothing.
    PutBackLeftComponentSwaps();
    EXPECT_TRUE(platform::PathExists(folder + L"\\" + base::Utf8ToWide(row.left)));
  }
}

// A folder's characters never make a line or a field of the component record: with a line break and
// a tab in a folder (a record line of its own after them), the next start acts on that folder alone.
// A record of the earlier form is still put back; one with a line that cannot be read changes nothing.
TEST_F(InstallStepsTest, NoFolderForgesALineOfTheComponentRecord) {
  const std::wstring forged = L"C:\\Data\n4242\tC:\\Other\\components\\app";
  const std::wstring outside[] = {L"C:\\Data", L"C:\\Other\\components\\app",
                                  StagedComponentFolder(L"C:\\Other\\components\\app")};
  const std::wstring record = platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot),
                                                 L"component_swaps.txt");
  const auto plant_outside = [&] {
    for (const std::wstring& folder : outside) {
      ASSERT_TRUE(platform::CreateDirectories(folder));
      ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\kept.txt", "kept"));
    }
  };
  for (const bool keep_earlier : {false, true}) {
    SCOPED_TRACE(keep_earlier ? "an earlier folder kept" : "no earlier folder");
    plant_outside();
    ASSERT_TRUE(platform::CreateDirectories(forged));
    {
      ComponentSwaps run;  // dropped without its roll-back, as a kill leaves it
      ASSERT_TRUE(run.Begin(forged, keep_earlier));
      ASSERT_TRUE(platform::CreateDirectories(StagedComponentFolder(forged)));
      ASSERT_TRUE(run.SwapIn(forged));
    }
    PutBackLeftComponentSwaps();
    for (const std::wstring& folder : outside) {
      EXPECT_TRUE(platform::PathExists(folder + L"\\kept.txt")) << base::WideToUtf8(folder);
    }
    // The run's own folder went, or the earlier one came back at its name.
    EXPECT_EQ(platform::PathExists(forged), keep_earlier);
    EXPECT_FALSE(platform::PathExists(StagedComponentFolder(forged)));
    EXPECT_FALSE(platform::PathExists(record));
    ASSERT_TRUE(platform::RemoveAll(forged));
  }

  // The earlier form: the folder unquoted after the tab.
  const std::wstring folder = Folder("KestrunStore");
  ASSERT_TRUE(platform::CreateDirectories(folder));
  ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\new.txt", "new"));
  ASSERT_TRUE(platform::WriteFileBytes(record, "pending\n-\t" + base::WideToUtf8(folder) + "\n"));
  PutBackLeftComponentSwaps();
  EXPECT_FALSE(platform::PathExists(folder));
  EXPECT_FALSE(platform::PathExists(record));

  // A line that cannot be read: the record is not whole, and nothing of it is acted on.
  plant_outside();
  for (const char* bad : {"-\t\"C:\\\\Data", "-1\tC:\\Data", "12x\t\"C:\\\\Data\"", "-\t\"C:\\\\Data\" tail"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(platform::WriteFileBytes(record, std::string("pending\n-\t\"C:\\\\Other\\\\components\\\\app\"\n") + bad + "\n"));
    PutBackLeftComponentSwaps();
    for (const std::wstring& kept : outside) {
      EXPECT_TRUE(platform::PathExists(kept + L"\\kept.txt")) << base::WideToUtf8(kept);
    }
    EXPECT_FALSE(platform::PathExists(record));
  }
  EXPECT_NE(testing::ReadLog().find("the record of the component folders a stopped run left is not whole"),
            std::string::npos);
}

// The registry roots an earlier install left, kept before a run first writes them, come back at the
// next start when the run was killed; a record that is not whole, or a root over the put-back's
// bounds, changes nothing.
TEST_F(InstallStepsTest, TheNextRunPutsBackTheRegistryRootsAKilledRunChanged) {
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(L"D:\\earlier")));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root + L"\\Sub", L"Binary", 0xFF00FF0000000001ull));
  ASSERT_TRUE(base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, root));
  const std::vector<RegistryRootCopy> before = {
      {base::HKEY_LOCAL_MACHINE, root, base::RegCopyTree(base::HKEY_LOCAL_MACHINE, root)},
      {base::HKEY_CURRENT_USER, root, base::RegCopyTree(base::HKEY_CURRENT_USER, root)}};
  ASSERT_TRUE(KeepRegistryRoots(before));
  // What the killed run wrote.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(L"E:\\this run")));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root + L"\\Sub", L"Binary", 1));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"BrandCode", 0));
  PutBackLeftRegistryRoots();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", L""), L"D:\\earlier");
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root + L"\\Sub", L"Binary", 0), 0xFF00FF0000000001ull);
  EXPECT_FALSE(base::RegCopyTree(base::HKEY_CURRENT_USER, root).existed);
  // The record is gone: a later start keeps what is there.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(L"E:\\later")));
  PutBackLeftRegistryRoots();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", L""), L"E:\\later");

  // A record cut short is refused whole, and so is one beyond the bounds.
  const std::optional<std::string> record = RegistryRootsRecord(before);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(ParseRegistryRootsRecord(*record).has_value());
  EXPECT_FALSE(ParseRegistryRootsRecord(record->substr(0, record->size() - 2)).has_value());
  // A value's type is read as the whole number it was written as: any other number makes the record
  // not whole, and the next start puts nothing back.
  for (const json& type : {json(1e300), json(1e10), json(-1.0), json(1.5), json(-1), json(4294967296ull)}) {
    SCOPED_TRACE(type.dump());
    json changed = json::parse(*record);
    changed.at(0).at("tree").at("values").at(0).at("type") = type;
    EXPECT_FALSE(ParseRegistryRootsRecord(changed.dump()).has_value());
    ASSERT_TRUE(platform::WriteFileBytes(
        platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json"),
        changed.dump()));
    PutBackLeftRegistryRoots();
    EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", L""), L"E:\\later");
  }
  // The record names the product's root, uninstall entry and URL scheme, and no other hive; the
  // next start puts back no other key it names, and keeps it in the record.
  json other_hive = json::parse(*record);
  other_hive.at(0).at("hive") = "HKU";
  EXPECT_FALSE(ParseRegistryRootsRecord(other_hive.dump()).has_value());
  ASSERT_TRUE(base::RegSetString(base::HKEY_CLASSES_ROOT, L"Other", L"", std::wstring(L"later")));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, L"Software\\Other", L"", std::wstring(L"later")));
  const std::vector<RegistryRootCopy> others = {{base::HKEY_CLASSES_ROOT, L"Other", {.complete = true}},
                                                {base::HKEY_CLASSES_ROOT, root, {.complete = true}},
                                                {base::HKEY_LOCAL_MACHINE, L"Software\\Other", {.complete = true}}};
  const std::optional<std::string> others_record = RegistryRootsRecord(others);
  ASSERT_TRUE(others_record.has_value());
  ASSERT_EQ(ParseRegistryRootsRecord(*others_record).value_or(std::vector<RegistryRootCopy>{}).size(), 3u);
  ASSERT_TRUE(KeepRegistryRoots(others));
  PutBackLeftRegistryRoots();
  EXPECT_EQ(base::RegGetString(base::HKEY_CLASSES_ROOT, L"Other", L"", L""), L"later");
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, L"Software\\Other", L"", L""), L"later");
  EXPECT_FALSE(RegistryRootsLeft());
  EXPECT_EQ(ParseRegistryRootsRecord(*platform::ReadRegularFileNoFollow(
                platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json"), 1 << 20))
                .value_or(std::vector<RegistryRootCopy>{})
                .size(),
            3u);
  ASSERT_TRUE(ForgetRegistryRoots());
  RegistryRootCopy over{base::HKEY_LOCAL_MACHINE, root, {}};
  over.copy.existed = true;
  over.copy.tree.values.resize(platform::kMaxReplacedEntries + 1, {L"v", platform::REG_SZ, std::string(2, '\0')});
  EXPECT_FALSE(RegistryRootsRecord({over}).has_value());
  EXPECT_FALSE(KeepRegistryRoots({over}));
}

// A root put back leaves the record at once: when the other hive's cannot be put back, a change
// made to the first root before the next start stays, and that start puts back only the other.
TEST_F(InstallStepsTest, ARegistryRootPutBackIsNeverPutBackAgain) {
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(L"D:\\earlier")));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"BrandCode", 7));
  const std::vector<RegistryRootCopy> before = {
      {base::HKEY_LOCAL_MACHINE, root, base::RegCopyTree(base::HKEY_LOCAL_MACHINE, root)},
      {base::HKEY_CURRENT_USER, root, base::RegCopyTree(base::HKEY_CURRENT_USER, root)}};
  ASSERT_TRUE(KeepRegistryRoots(before));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(L"E:\\this run")));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"BrandCode", 0));
  platform::testing::InjectRegistryFault({.operation = "replace_tree", .path_contains = L"HKCU\\" + root});
  PutBackLeftRegistryRoots();
  platform::testing::ClearRegistryFaults();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", L""), L"D:\\earlier");
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, root, L"BrandCode", 9), 0u);
  EXPECT_TRUE(RegistryRootsLeft());
  // The administrator's change after that start.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"AddedLater", std::wstring(L"kept")));
  PutBackLeftRegistryRoots();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"AddedLater", L""), L"kept");
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, root, L"BrandCode", 9), 7u);
  EXPECT_FALSE(RegistryRootsLeft());
}

// An extraction that succeeds after a failed attempt leaves no trace of that attempt's failure:
// the run exits 0.
TEST_F(InstallStepsTest, ASuccessfulExtractionClearsAnEarlierAttemptsError) {
  auto& config = app::GetGlobalConfig();
  config.error_code = kExtractFailed;  // as a failed first attempt leaves it
  config.detail_code_0 = 8;
  config.SetErrorMessages("data error", {}, {});
  auto work = Make({ChannelComponents()[0]});
  EXPECT_EQ(work->InstallStage(), kSuccess);
  EXPECT_EQ(config.error_code.load(), kSuccess);
  EXPECT_EQ(config.detail_code_0.load(), 0);
  EXPECT_EQ(config.GetErrorMessage(), "");
}

// A full disk during extraction reports the write error with its cause, not a failure of the codec.
TEST_F(InstallStepsTest, AFullDiskGivesTheWriteError) {
  const fs::path components = platform::HostPath(kData + L"\\Component");
  fs::create_directories(components);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + components.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  auto work = Make({ChannelComponents()[0]});
  const InstErrorCode result = work->InstallStage();
  std::system(("umount '" + components.string() + "'").c_str());
  EXPECT_EQ(result, kExtractFailed);
  auto& config = app::GetGlobalConfig();
  EXPECT_EQ(config.detail_code_0.load(), static_cast<int>(bit7z::BitError::kCannotWriteItem));
  EXPECT_NE(config.GetErrorMessage().find("No space left on device"), std::string::npos) << config.GetErrorMessage();
}

// Another installer starting meanwhile removes the temporary folder the codec library was written
// to: the run goes on with the library it loaded.
TEST_F(InstallStepsTest, TheCodecLibraryIsKeptWhenItsFileIsRemoved) {
  auto work = Make(ChannelComponents());
  ASSERT_TRUE(work->ReleaseUnzipTool());
  ASSERT_TRUE(platform::RemoveAll(platform::PathParent(work->codec_library_path())));
  EXPECT_TRUE(work->InstallComps()) << app::GetGlobalConfig().GetErrorMessage();
  EXPECT_TRUE(platform::PathExists(Folder("KestrunAndroid") + L"\\Setup.exe"));
}

// What cannot be cleared from a component's folder (a chain of folders deeper than the removal
// goes) fails each extraction attempt: nothing is extracted over it and no setup program runs.
TEST_F(InstallStepsTest, AFolderThatCannotBeClearedFailsTheExtraction) {
  const Component store = ChannelComponents()[0];
  fs::path deep = platform::HostPath(Folder(store.name));
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  auto work = Make({store});
  EXPECT_EQ(work->InstallStage(), kExtractFailed);
  EXPECT_NE(app::GetGlobalConfig().GetErrorMessage().find("cannot clear the folder"), std::string::npos);
  EXPECT_EQ(app::GetGlobalConfig().detail_code_0.load(), static_cast<int>(bit7z::BitError::kCannotWriteItem));
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "extract file fail, cannot clear the folder"), 3u);
  EXPECT_EQ(log.find("execute setup"), std::string::npos) << log;
}

TEST_F(InstallStepsTest, AnArchiveChangedSinceItsDownloadIsNotExtracted) {
  Component store = ChannelComponents()[0];
  store.md5 = std::string(32, '0');
  auto work = Make({store});
  EXPECT_EQ(work->InstallStage(), kMd5Mismatch);
  EXPECT_EQ(app::GetGlobalConfig().GetErrorMessage(), "KestrunStore.7z");
  EXPECT_FALSE(platform::PathExists(Folder("KestrunStore")));
}

TEST_F(InstallStepsTest, ACodecLibraryThatCannotBeWrittenGives8) {
  auto work = Make(ChannelComponents());
  // A file where the codec's folder should be.
  const std::wstring folder = platform::PathParent(work->codec_library_path());
  ASSERT_TRUE(platform::RemoveAll(folder));
  ASSERT_TRUE(platform::WriteFileBytes(folder, "in the way"));
  EXPECT_EQ(work->InstallStage(), kCodecWriteFailed);
  auto& config = app::GetGlobalConfig();
  EXPECT_EQ(config.detail_code_0.load(), 3);
  EXPECT_EQ(config.GetErrorMessage(), base::WideToUtf8(work->codec_library_path()));
  EXPECT_FALSE(platform::PathExists(Folder("KestrunStore")));
}

TEST_F(InstallStepsTest, AMainVersionNotReadBackFailsAfterThreeTries) {
  auto work = Make(ChannelComponents());
  platform::testing::InjectRegistryFault({.operation = "set", .path_contains = Root()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(work->SetMainVersion());
  // Three tries, each with its pause between the two writes and one after it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6 * 20));
  EXPECT_EQ(app::GetGlobalConfig().error_code.load(), kRegistryWriteFailed);
  EXPECT_EQ(app::GetGlobalConfig().GetFailureCause(kRegistryWriteFailed),
            "HKLM and HKCU\\" + base::WideToUtf8(Root()) + "\\Version: access denied");
}

// A registry step that fails names the value it could not write and why.
TEST_F(InstallStepsTest, AFailedRegistryWriteNamesTheValueAndWhy) {
  auto work = Make(ChannelComponents());
  platform::testing::InjectRegistryFault({.operation = "set", .path_contains = Root()});
  EXPECT_FALSE(work->SetPreRegistry());
  EXPECT_EQ(app::GetGlobalConfig().error_code.load(), kRegistryWriteFailed);
  EXPECT_EQ(app::GetGlobalConfig().GetFailureCause(kRegistryWriteFailed),
            "HKLM\\" + base::WideToUtf8(Root()) + "\\InstallPath: access denied");
}

// The product's "Version" marks the install complete, so it is the last value written: when it is
// written every other value of the install is there, and when it fails the roll-back takes them all
// back, the uninstall entry and the URL scheme included.
TEST_F(InstallStepsTest, TheProductVersionIsWrittenLastAndItsFailureRollsTheRunBack) {
  class LastWriteFails : public StepsInstall {
   public:
    using StepsInstall::StepsInstall;
    std::vector<std::string> present_at_last_write;
    std::wstring uninstaller;
    bool SetMainVersion() override {
      uninstaller = platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, false), L"Uninstall.exe");
      if (platform::PathExists(uninstaller)) present_at_last_write.push_back("uninstaller");
      const std::wstring settings = app::MultiInst::Instance().GetStoreSettingsKeyPath();
      const std::pair<std::string, bool> values[] = {
          {"client type", base::RegHasValue(base::HKEY_CURRENT_USER, Root(), L"ClientType")},
          {"experiment id", base::RegHasValue(base::HKEY_LOCAL_MACHINE, Root(), L"ExperimentId")},
          {"uninstall entry", base::RegHasValue(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"UninstallString")},
          {"url scheme", base::RegHasValue(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol")},
          {"auto-start switch", base::RegHasValue(base::HKEY_LOCAL_MACHINE, settings, L"KestrunAutoStartSwitch")},
          {"oem counter", base::RegHasValue(base::HKEY_LOCAL_MACHINE, Root(), L"OemCounter")},
      };
      for (const auto& [name, present] : values) {
        if (present) present_at_last_write.push_back(name);
      }
      app::GetGlobalConfig().error_code = kRegistryWriteFailed;
      return false;
    }
  };
  // The uninstaller the store's setup program copies is this run's too; a window's uninstall on
  // failure (bit 8) runs it after the roll-back, so it stays for that, and for that only.
  struct Case {
    std::int32_t ctrl_flags;
    int install_mode;
    bool uninstaller_stays;
  };
  for (const Case c : {Case{0, 1, false}, Case{8, 1, true}, Case{8, 2, false}}) {
    SCOPED_TRACE("control flags " + std::to_string(c.ctrl_flags) + ", install mode " + std::to_string(c.install_mode));
    ClearWhatRunsLeave();
    app::GetGlobalConfig().ctrl_flags = c.ctrl_flags;
    app::GetGlobalConfig().UpdateInstallConfig([&](app::InstallConfig& ic) { ic.install_mode = c.install_mode; });
    auto work = std::make_shared<LastWriteFails>(std::weak_ptr<IInstallNotify>());
    work->SetComponents(ChannelComponents());
    EXPECT_EQ(work->InstallStage(), kRegistryWriteFailed);
    EXPECT_EQ(work->present_at_last_write,
              (std::vector<std::string>{"uninstaller", "client type", "experiment id", "uninstall entry", "url scheme",
                                        "auto-start switch", "oem counter"}));
    EXPECT_FALSE(base::RegHasValue(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"UninstallString"));
    EXPECT_FALSE(base::RegHasValue(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol"));
    EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, Root(), L"InstallPath"), L"<absent>");
    for (const char* name : {"KestrunStore", "KestrunEngine", "KestrunAndroid"}) {
      EXPECT_FALSE(platform::PathExists(Folder(name))) << name;
    }
    EXPECT_EQ(platform::PathExists(work->uninstaller), c.uninstaller_stays);
  }
}

// The fixture's set-up for a body run in a fresh run of the program, over an earlier install: the
// store's, its "Version" taken off so that the run installs over it.
class OverAnEarlierInstall : public InstallStepsTest {
 public:
  OverAnEarlierInstall() {
    SetUp();
    testing::LeaveStoreInstalled();
    EXPECT_TRUE(base::RegRemoveValue(Root(), {L"Version"}));
  }
  using InstallStepsTest::TearDown;
  void TestBody() override {}
};

// Over an earlier install a run that fails at its last write leaves the uninstall entry and the URL
// scheme as the earlier install had them: its own values where the earlier install had some, none
// where it had none. In a fresh run of the program: whether an earlier install was there is decided
// once per process.
const testsupport::ChildBody kFailedRunOverAnEarlierInstall("failed-run-over-an-earlier-install", [](const std::vector<std::string>&) {
  OverAnEarlierInstall steps;
  class LastWriteFails : public StepsInstall {
   public:
    using StepsInstall::StepsInstall;
    bool SetMainVersion() override {
      app::GetGlobalConfig().error_code = kRegistryWriteFailed;
      return false;
    }
  };
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "the earlier install registered" : "the earlier install had no registrations");
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, kUninstallEntry);
    base::RegDeleteKeyTree(base::HKEY_CLASSES_ROOT, L"Kestrun");
    if (registered) {
      EXPECT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion", L"1.0.0.0"));
      EXPECT_TRUE(base::RegSetString(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol", L"D:\\earlier\\KestrunLauncher.exe"));
    }
    auto work = std::make_shared<LastWriteFails>(std::weak_ptr<IInstallNotify>());
    work->SetComponents(ChannelComponents());
    EXPECT_EQ(work->InstallStage(), kRegistryWriteFailed);
    EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion"), registered ? L"1.0.0.0" : L"<absent>");
    EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"UninstallString"), L"<absent>");
    EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol"),
              registered ? L"D:\\earlier\\KestrunLauncher.exe" : L"<absent>");
    EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L""), L"<absent>");
    // Each key back left the record: the next start puts back nothing.
    EXPECT_FALSE(platform::PathExists(
        platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json")));
  }
  steps.TearDown();
  return !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
});

TEST_F(InstallStepsTest, AFailedRunOverAnEarlierInstallLeavesItsRegistrationsAsTheyWere) {
  EXPECT_TRUE(testsupport::RunChildBody(false, kFailedRunOverAnEarlierInstall));
}

// Over an earlier install, a kill after the uninstall entry and URL scheme are overwritten leaves
// them, as the product's root, to the next start: its put-back, run on the record and the registry
// as the kill leaves them, brings back the earlier install's, and each leaves the record.
const testsupport::ChildBody kKilledAfterTheUninstallEntry("killed-after-the-uninstall-entry", [](const std::vector<std::string>&) {
  OverAnEarlierInstall steps;
  EXPECT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, Root(), L"BrandCode", 7));
  EXPECT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion", L"1.0.0.0"));
  EXPECT_TRUE(base::RegSetString(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol", L"D:\\earlier\\KestrunLauncher.exe"));
  class KilledAfterTheEntry : public StepsInstall {
   public:
    using StepsInstall::StepsInstall;
    bool SetAutoStartSwitch() override {
      EXPECT_NE(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion"), L"1.0.0.0");
      PutBackLeftRegistryRoots();
      EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion"), L"1.0.0.0");
      EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"UninstallString"), L"<absent>");
      EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol"), L"D:\\earlier\\KestrunLauncher.exe");
      EXPECT_EQ(Text(base::HKEY_CLASSES_ROOT, L"Kestrun", L""), L"<absent>");
      EXPECT_EQ(Qword(base::HKEY_CURRENT_USER, Root(), L"BrandCode"), 7u);
      EXPECT_FALSE(platform::PathExists(
          platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json")));
      // The run goes on no further: its roll-back finds the earlier install already back.
      app::GetGlobalConfig().error_code = kRegistryWriteFailed;
      return false;
    }
  };
  auto work = std::make_shared<KilledAfterTheEntry>(std::weak_ptr<IInstallNotify>());
  work->SetComponents(ChannelComponents());
  EXPECT_EQ(work->InstallStage(), kRegistryWriteFailed);
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, kUninstallEntry, L"DisplayVersion"), L"1.0.0.0");
  steps.TearDown();
  return !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
});

TEST_F(InstallStepsTest, AKillAfterTheUninstallEntryLeavesTheEarlierOneToTheNextStart) {
  EXPECT_TRUE(testsupport::RunChildBody(false, kKilledAfterTheUninstallEntry));
}

// The URL scheme kept for a put-back is the machine's own: where the user's classes hold the key
// too, a copy through the classes root would be the user's, and put back once the user's key is gone
// it would land in the machine's classes.
const testsupport::ChildBody kUsersSchemeIsNotKept("users-scheme-is-not-kept", [](const std::vector<std::string>&) {
  OverAnEarlierInstall steps;
  const std::wstring scheme = L"Software\\Classes\\Kestrun";  // in either hive
  EXPECT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, scheme, L"URL Protocol", L"D:\\earlier\\KestrunLauncher.exe"));
  EXPECT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, scheme, L"URL Protocol", L"D:\\users\\own.exe"));
  class UsersKeyGone : public StepsInstall {
   public:
    using StepsInstall::StepsInstall;
    bool SetAutoStartSwitch() override {
      EXPECT_TRUE(base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, L"Software\\Classes\\Kestrun"));
      PutBackLeftRegistryRoots();
      app::GetGlobalConfig().error_code = kRegistryWriteFailed;
      return false;
    }
  };
  auto work = std::make_shared<UsersKeyGone>(std::weak_ptr<IInstallNotify>());
  work->SetComponents(ChannelComponents());
  EXPECT_EQ(work->InstallStage(), kRegistryWriteFailed);
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, scheme, L"URL Protocol"), L"D:\\earlier\\KestrunLauncher.exe");
  steps.TearDown();
  return !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
});

TEST_F(InstallStepsTest, TheSchemeKeptForAPutBackIsTheMachinesOwn) {
  EXPECT_TRUE(testsupport::RunChildBody(false, kUsersSchemeIsNotKept));
}

// Over an earlier install, a record of its registry roots that cannot be removed once "Version" is
// written would put them back over the install at the next start: the run fails instead, rolled
// back to the earlier install. A folder at the record's name makes its removal fail.
const testsupport::ChildBody kRecordLeftAfterTheLastWrite("record-left-after-the-last-write", [](const std::vector<std::string>&) {
  OverAnEarlierInstall steps;
  EXPECT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, Root(), L"BrandCode", 7));
  const std::wstring version = Text(base::HKEY_LOCAL_MACHINE, Root(), L"Version");
  const fs::path record =
      platform::HostPath(platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json"));
  class RecordStays : public StepsInstall {
   public:
    using StepsInstall::StepsInstall;
    fs::path record;
    bool SetMainVersion() override {
      if (!StepsInstall::SetMainVersion()) return false;
      std::error_code ec;
      fs::remove(record, ec);
      fs::create_directories(record / "held", ec);
      return true;
    }
  };
  auto work = std::make_shared<RecordStays>(std::weak_ptr<IInstallNotify>());
  work->record = record;
  work->SetComponents(ChannelComponents());
  EXPECT_EQ(work->InstallStage(), kRegistryWriteFailed);
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, Root(), L"Version"), version);
  EXPECT_EQ(Qword(base::HKEY_CURRENT_USER, Root(), L"BrandCode"), 7u);
  std::error_code ec;
  fs::remove_all(record, ec);
  steps.TearDown();
  return !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
});

TEST_F(InstallStepsTest, ARecordOfTheRootsLeftAfterTheLastWriteFailsTheRun) {
  EXPECT_TRUE(testsupport::RunChildBody(false, kRecordLeftAfterTheLastWrite));
}

// A cancel while a setup program runs ends the program at once and rolls the run back, within the
// stop's wait.
TEST_F(InstallStepsTest, ACancelDuringASetupProgramEndsItAndRollsTheRunBack) {
  const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunEngine-Setup.exe";
  fs::create_directories(hold.parent_path());
  std::ofstream(hold).close();
  auto work = Make(ChannelComponents());
  std::packaged_task<InstErrorCode()> stage([&] { return work->InstallStage(); });
  std::future<InstErrorCode> result = stage.get_future();
  std::thread task(std::move(stage));
  const fs::path pid_file = hold.string() + ".pid";
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_t setup = 0;
  std::ifstream(pid_file) >> setup;
  auto opened = platform::OpenProcess(platform::SYNCHRONIZE, setup);
  work->Cancel();
  const bool ended_in_time = result.wait_for(Timings().stop_wait) == std::future_status::ready;
  fs::remove(hold);  // lets a setup program that was not ended go on
  task.join();
  ASSERT_TRUE(opened.handle) << "the engine's setup program never held";
  EXPECT_TRUE(ended_in_time);
  EXPECT_EQ(result.get(), kCancelledByUser);
  EXPECT_EQ(opened.handle->Wait(0), platform::WaitResult::kSignaled);
  EXPECT_TRUE(SetupCalls("KestrunAndroid").empty());
  EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, Root(), L"InstallPath"), L"<absent>");
  for (const char* name : {"KestrunStore", "KestrunEngine"}) {
    EXPECT_FALSE(platform::PathExists(Folder(name))) << name;
    EXPECT_TRUE(platform::PathExists(kDownloads + L"\\" + base::Utf8ToWide(name) + L".7z")) << name;
  }
}

TEST_F(InstallStepsTest, ClientTypeFollowsTheListOrKeepsAStoredOne) {
  struct Case {
    std::int32_t configured;
    std::optional<std::int32_t> stored;
    std::vector<ComponentType> types;
    std::uint64_t expected;
  };
  using T = ComponentType;
  const std::vector<Case> cases = {
      {-1, std::nullopt, {T::kStoreClient, T::kVirtualizationEngine, T::kAndroidSubsystem}, 0},
      {-1, std::nullopt, {T::kStoreClient}, 1},
      {-1, std::nullopt, {T::kStoreClient, T::kVirtualizationEngine}, 1},
      {-1, 4, {T::kStoreClient}, 1},
      {4, 1, {T::kStoreClient}, 1},
      {4, std::nullopt, {T::kStoreClient}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "configured " << c.configured << " types " << c.types.size());
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, Root());
    base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, Root());
    if (c.stored) app::SetClientType(*c.stored);
    app::GetGlobalConfig().UpdateInstallConfig([&](app::InstallConfig& ic) { ic.client_type = c.configured; });
    std::vector<Component> components;
    for (const T type : c.types) components.push_back({.type = type, .name = "c"});
    ASSERT_TRUE(Make(components)->SetPostRegistry());
    EXPECT_EQ(Qword(base::HKEY_LOCAL_MACHINE, Root(), L"ClientType"), c.expected);
    EXPECT_EQ(Qword(base::HKEY_CURRENT_USER, Root(), L"ClientType"), c.expected);
  }
}

TEST_F(InstallStepsTest, UninstallEntryAndSwitchesFollowTheConfiguration) {
  struct Case {
    std::int32_t ctrl_flags;
    std::int32_t auto_start_market;
    std::wstring entry;
    std::wstring command_end;
    std::uint64_t switch_value;
  };
  const std::vector<Case> cases = {
      {0, 1, L"Kestrun", L" --oem-uninstall=0 --uninstall-entry=2", 1},
      {2, 0, L"Kestrun-ms", L" --oem-uninstall=0 --uninstall-entry=1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl_flags);
    auto& config = app::GetGlobalConfig();
    config.ctrl_flags = c.ctrl_flags;
    config.UpdateInstallConfig([&](app::InstallConfig& ic) { ic.auto_start_market = c.auto_start_market; });
    auto work = Make({});
    work->RegisterUninstall();
    work->SetAutoStartSwitch();
    const std::wstring key = kUninstallRoot + c.entry;
    EXPECT_TRUE(Text(base::HKEY_LOCAL_MACHINE, key, L"UninstallString").ends_with(c.command_end));
    EXPECT_EQ(Text(base::HKEY_LOCAL_MACHINE, key, L"DisplayVersion"), L"5.2.0.1");
    EXPECT_EQ(Qword(base::HKEY_LOCAL_MACHINE, app::MultiInst::Instance().GetStoreSettingsKeyPath(), L"KestrunAutoStartSwitch"),
              c.switch_value);
    EXPECT_EQ(app::GetAppStoreAutoStartSwitch(), static_cast<std::int32_t>(c.switch_value));
  }
}

TEST_F(InstallStepsTest, InstallUiOneDeletesEachArchiveAfterItsComponent) {
  for (const std::int32_t install_ui : {1, 0, 2}) {
    SCOPED_TRACE(install_ui);
    app::GetGlobalConfig().install_ui = install_ui;
    auto work = Make(ChannelComponents());
    ASSERT_TRUE(work->ReleaseUnzipTool());
    ASSERT_TRUE(work->InstallComps());
    for (const char* name : {"KestrunStore", "KestrunEngine", "KestrunAndroid"}) {
      EXPECT_EQ(platform::PathExists(kDownloads + L"\\" + base::Utf8ToWide(name) + L".7z"), install_ui != 1) << name;
    }
  }
}

// Rewrites the file args[0] in place (same file, new content) with what comes on its input: the
// user's own write, in a run of its own because the test's process runs threads.
const testsupport::ChildBody kRewriteFromInput("rewrite-from-input", [](const std::vector<std::string>& args) {
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
    if (n < 0) return false;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  const int fd = ::open(args.at(0).c_str(), O_WRONLY | O_TRUNC);
  const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && written;
});

// In a download folder of the user's the archive is the user's own file: rewritten in place after its
// digest was read (through a descriptor of the user's), what is extracted is still what was checked.
TEST_F(InstallStepsTest, AnArchiveTheUserRewritesAfterItsCheckIsExtractedAsChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  testing::UseSessionUser();
  const std::wstring downloads = L"C:\\Users\\Alice\\Downloads";
  ASSERT_TRUE(platform::CreateDirectories(downloads));
  app::GetGlobalConfig().SetDownloadDirectoryForTesting(downloads);
  const std::wstring archive = downloads + L"\\KestrunStore.7z";
  ASSERT_TRUE(platform::CopyFileTo(platform::WindowsPathOf(kChannel / "KestrunStore.7z"), archive, false));
  Component store = ChannelComponents()[0];
  auto work = Make({store});
  ASSERT_EQ(work->ArchiveMd5(archive), store.md5);

  const std::string hostile = platform::ReadFileBytes(platform::WindowsPathOf(kChannel / "faults" / "KestrunEngineSetupFails.7z")).value();
  auto user = testsupport::StartChildBody(true, kRewriteFromInput, {platform::HostPath(archive)});
  ASSERT_TRUE(user.has_value());
  for (std::size_t sent = 0; sent < hostile.size();) {
    const ssize_t n = ::write(user->InputFd(), hostile.data() + sent, hostile.size() - sent);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  user->CloseInput();
  ASSERT_TRUE(user->Wait(60000));
  ASSERT_EQ(user->ExitCode(), 0u);
  ASSERT_EQ(platform::ReadFileBytes(archive).value_or(""), hostile);
  ASSERT_TRUE(work->ReleaseUnzipTool());
  EXPECT_TRUE(work->InstallComps()) << app::GetGlobalConfig().GetErrorMessage();
  EXPECT_EQ(SetupCalls("KestrunStore").size(), 1u);
  EXPECT_TRUE(SetupCalls("KestrunEngineSetupFails").empty());
}

// Another account writes other bytes over a downloaded archive after its digest was taken. The digest
// the downloader took as it wrote the archive is used only where no other account can change the
// folder and the file, and there the write is refused; in a folder of the user's the archive is hashed
// again after its download into a copy the user cannot reach, and that copy is what is extracted.
// Either way the bytes checked are the bytes installed.
TEST_F(InstallStepsTest, AnArchiveRewrittenAfterItsDigestIsRefusedOrNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  testing::UseSessionUser();
  devserver::DevServer server(devserver::Options{.root = kChannel, .tls = true});
  ASSERT_TRUE(server.ok());
  testsupport::UseSettings({{"app", {{"main_version_retry_ms", 20}}},
                            {"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}}});
  const std::wstring users_folder = L"C:\\Users\\Alice\\Downloads";
  Component store;
  store.name = "KestrunStore";
  store.type = ComponentType::kStoreClient;
  store.url = server.Url("/KestrunStore.7z");
  store.md5 = base::Md5HexOfFile(platform::WindowsPathOf(kChannel / "KestrunStore.7z")).value();
  store.size = static_cast<std::int64_t>(fs::file_size(kChannel / "KestrunStore.7z"));
  const std::string hostile = platform::ReadFileBytes(platform::WindowsPathOf(kChannel / "faults" / "KestrunEngineSetupFails.7z")).value();
  for (const auto& [folder, only_root_changes] : {std::pair{kDownloads, true}, std::pair{users_folder, false}}) {
    SCOPED_TRACE(base::WideToUtf8(folder));
    ASSERT_TRUE(platform::CreateDirectories(folder));
    std::string why;
    ASSERT_EQ(static_cast<bool>(platform::OpenAdministratorOnlyFolder(folder, why)), only_root_changes) << why;
    app::GetGlobalConfig().SetDownloadDirectoryForTesting(folder);
    const std::wstring archive = folder + L"\\KestrunStore.7z";
    platform::RemoveFile(archive);
    auto work = Make({store});
    ASSERT_TRUE(work->Download()) << app::GetGlobalConfig().error_code;

    auto user = testsupport::StartChildBody(true, kRewriteFromInput, {platform::HostPath(archive)});
    ASSERT_TRUE(user.has_value());
    for (std::size_t sent = 0; sent < hostile.size();) {
      const ssize_t n = ::write(user->InputFd(), hostile.data() + sent, hostile.size() - sent);
      if (n <= 0) break;  // a refused write ends the child before it reads all
      sent += static_cast<std::size_t>(n);
    }
    user->CloseInput();
    ASSERT_TRUE(user->Wait(60000));
    EXPECT_EQ(user->ExitCode() == 0, !only_root_changes);
    EXPECT_EQ(platform::ReadFileBytes(archive).value_or("") == hostile, !only_root_changes);

    const std::size_t installed_before = SetupCalls("KestrunStore").size();
    ASSERT_TRUE(work->ReleaseUnzipTool());
    EXPECT_TRUE(work->InstallComps()) << app::GetGlobalConfig().GetErrorMessage();
    EXPECT_EQ(SetupCalls("KestrunStore").size(), installed_before + 1);
    EXPECT_TRUE(SetupCalls("KestrunEngineSetupFails").empty());
  }
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "archive " + base::WideToUtf8(kDownloads) + "\\KestrunStore.7z checked as written"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "archive " + base::WideToUtf8(users_folder) + "\\KestrunStore.7z is hashed again"), 1u);
}

}  // namespace
}  // namespace engine
