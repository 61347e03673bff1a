/*
 * Exercises MultiInst and the free functions next to it against a sandboxed registry and file
 * system. Each test uses RunFrom to point the machine services at an executable path. It then
 * builds a MultiInst, or uses the shared Instance, calls Init, and checks key paths, folders,
 * versions and stored numbers. SetUp wipes the product's keys in both hives and its Program Files
 * folder so every test starts from nothing, and TearDown drops the injected services. By default
 * the sandbox process counts as elevated. AsUsersProcess switches that off around a single read.
 * Settings and registry faults are injected through the test-support helpers and reset inside the
 * test that sets them.
 */
#include "app/multi_inst.h"

#include <gtest/gtest.h>

#include "app/machine_services.h"
#include "base/registry.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "sandbox_env.h"
#include "tests/support/platform/injected_faults.h"

namespace app {
namespace {

// Machine services whose own module path is fixed at construction and whose file version text is
// whatever file_version holds at the moment of the call.
class PathMachine : public MachineServices {
 public:
  explicit PathMachine(std::wstring path) : path_(std::move(path)) {}
  std::wstring OwnModulePath() override { return path_; }
  // The file asked about is ignored: every file reports file_version. It is empty by default,
  // which the tests treat as having no version text.
  std::wstring FileVersionString(std::wstring_view) override { return file_version; }
  // Public so a test can change it after the object is installed, for example between two
  // GetInstalledVersion calls.
  std::wstring file_version;

 private:
  std::wstring path_;
};

class MultiInstTest : public testing::Test {
 protected:
  // The tests share one sandbox: each starts without the product's keys and folders an earlier one
  // wrote.
  void SetUp() override {
    // Both hives are cleared because MultiInst reads HKLM and HKCU and the tests write to both.
    // The result is ignored, so a first run with no tree to delete still passes.
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      base::RegDeleteKeyTree(hive, L"SOFTWARE\\Corvane");
    }
    // The default install path and its version folders lie below Program Files. Store programs or
    // disk images left there by an earlier test would change IsStoreInstalled, HasEarlierInstall
    // and GetDiskImageState.
    ASSERT_TRUE(platform::RemoveAll(program_files + L"\\Corvane"));
  }

  // What `read` gives in the user's own process, which reads HKCU first (writes to HKLM need root's
  // rights, so only the reads run so).
  template <class Read>
  static auto AsUsersProcess(Read read) {
    // With elevated set to false, MultiInst reads as a user's process only for the span of read().
    testsupport::UseSettings({{"processes", {{"elevated", false}}}});
    auto value = read();
    // Restores the default settings, under which the process counts as elevated again, before the
    // value is handed back.
    testsupport::UseSettings(nlohmann::json::object());
    return value;
  }
  // Clears the injected services so no later test keeps this test's PathMachine.
  void TearDown() override { SetMachineServicesForTesting(nullptr); }

  // Puts the running executable at `exe`, with the side-by-side marker beside it or without one.
  std::shared_ptr<PathMachine> RunFrom(const std::wstring& exe, bool side_by_side) {
    // The folder is everything before the last backslash, e.g. C:\Downloads for an executable
    // directly inside it. The file gets two bytes so it exists.
    const std::wstring folder = exe.substr(0, exe.rfind(L'\\'));
    EXPECT_TRUE(platform::CreateDirectories(folder));
    EXPECT_TRUE(platform::WriteFileBytes(exe, "MZ"));
    const std::wstring marker = folder + L"\\dist_nb.dll";
    // The marker beside the executable is what Init sees as side-by-side. It is removed when not
    // wanted, so a marker left in the same folder by an earlier test cannot leak in.
    EXPECT_TRUE(side_by_side ? platform::WriteFileBytes(marker, "") : platform::RemoveFile(marker));
    // Returned so a test can set file_version after Init.
    auto machine = std::make_shared<PathMachine>(exe);
    SetMachineServicesForTesting(machine);
    return machine;
  }

  // The sandbox's roaming AppData and Program Files, from which the expected user data and install
  // folders are built.
  const std::wstring app_data = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  const std::wstring program_files = platform::GetKnownFolder(platform::KnownFolder::ProgramFiles);
};

TEST_F(MultiInstTest, PlainInstallation) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  // A local object rather than Instance, so Init runs against this test's executable path.
  MultiInst inst;
  inst.Init(L"Kestrun");
  EXPECT_FALSE(inst.side_by_side());
  // Kind 0 is the root itself. Kinds 1, 5 and 201 append their folder names, and kind 2 lives
  // outside the root. Kind 9 has an empty name, so only a separator is appended. Kind 15 yields an
  // empty path.
  EXPECT_EQ(inst.GetPath(0), L"SOFTWARE\\Corvane\\Kestrun");
  EXPECT_EQ(inst.GetPath(1), L"SOFTWARE\\Corvane\\Kestrun\\Kestrun");
  EXPECT_EQ(inst.GetPath(2), L"SOFTWARE\\KestrunBox");
  EXPECT_EQ(inst.GetPath(5), L"SOFTWARE\\Corvane\\Kestrun\\CvGamer");
  EXPECT_EQ(inst.GetPath(9), L"SOFTWARE\\Corvane\\Kestrun\\");
  EXPECT_EQ(inst.GetPath(201), L"SOFTWARE\\Corvane\\Kestrun\\Pelvo");
  EXPECT_EQ(inst.GetPath(15), L"");
  EXPECT_EQ(inst.GetEnvKeyPath(), L"SOFTWARE\\Corvane\\Kestrun\\Env");
  EXPECT_EQ(inst.GetStoreSettingsKeyPath(), L"SOFTWARE\\Corvane\\Kestrun\\Settings\\KestrunStore");
  EXPECT_EQ(inst.GetUserDataFolder(UserDataFolderId::kDb, false), app_data + L"\\Corvane\\Kestrun\\db");
  // kSelf ends in a separator, and kParent appends ".." to the folder instead of stepping up to
  // the folder above.
  EXPECT_EQ(inst.GetUserDataFolder(UserDataFolderId::kSelf, false), app_data + L"\\Corvane\\Kestrun\\");
  EXPECT_EQ(inst.GetUserDataFolder(UserDataFolderId::kParent, false), app_data + L"\\Corvane\\Kestrun\\..");
  // No "InstallPath": the default, not written back.
  EXPECT_EQ(inst.GetInstallPath(false), program_files + L"\\Corvane\\Kestrun");
  // The "-" default tells a missing value apart from an empty one.
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"InstallPath", L"-"), L"-");
  EXPECT_EQ(inst.GetInstallFolder(7, false), program_files + L"\\Corvane\\Kestrun\\CloudLaunch");
  EXPECT_EQ(inst.GetInstallFolder(2, false), program_files + L"\\KestrunBox");
  // With no registered version, kind 3's version folder uses 1.0.0.0. Kind 7 has no version folder
  // at all, so its result is empty.
  EXPECT_EQ(inst.GetVersionFolder(3, false), program_files + L"\\Corvane\\Kestrun\\Image\\1.0.0.0");
  EXPECT_EQ(inst.GetVersionFolder(7, false), L"");
  // create=true makes the folder on disk. The calls above pass false and only compute paths.
  const std::wstring db = inst.GetUserDataFolder(UserDataFolderId::kDb, true);
  EXPECT_TRUE(platform::IsDirectory(db));
  // GetDataRoot takes no create flag, yet the folder exists afterwards, as the next check shows.
  EXPECT_EQ(inst.GetDataRoot(), L"C:\\KestrunData");
  EXPECT_TRUE(platform::IsDirectory(L"C:\\KestrunData"));
  EXPECT_EQ(inst.GetDataAppFolder(), L"C:\\KestrunData\\app");

  // Puts drive D into the sandbox so the path being set lies on an existing drive.
  testsupport::AddDrives(L"D");
  EXPECT_TRUE(inst.SetInstallPath(L"D:\\Apps\\Kestrun"));
  EXPECT_EQ(inst.GetInstallPath(false), L"D:\\Apps\\Kestrun");
  // A fresh object finds the new path, so SetInstallPath stored it in the registry, unlike the
  // default above.
  MultiInst again;
  again.Init(L"Kestrun");
  EXPECT_EQ(again.GetInstallPath(false), L"D:\\Apps\\Kestrun");
}

// Registry texts that become folders or folder names are taken only in their one safe form; any
// other text counts as absent.
TEST_F(MultiInstTest, RegistryFoldersAndVersionsOnlyInTheirSafeForm) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  const std::wstring root = L"SOFTWARE\\Corvane\\Kestrun";
  // Each text is unfit in its own way: a network share, a drive that does not exist, a relative
  // path, a path without a drive, and a text holding a line break and a tab. Every one must leave
  // both the install path and the data root at their defaults.
  for (const wchar_t* folder :
       {L"\\\\server\\share\\Kestrun", L"Q:\\Kestrun", L"Apps\\Kestrun", L"\\Apps", L"C:\\Apps\n-\tC:\\Kestrun"}) {
    ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallPath", std::wstring(folder)));
    ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"KestrunData", std::wstring(folder)));
    // Init fills an object only once, so each registry text needs a new object.
    MultiInst inst;
    inst.Init(L"Kestrun");
    EXPECT_EQ(inst.GetInstallPath(false), program_files + L"\\Corvane\\Kestrun") << folder;
    EXPECT_EQ(inst.GetDataRoot(), L"C:\\KestrunData") << folder;
  }

  MultiInst inst;
  inst.Init(L"Kestrun");
  const std::wstring application = program_files + L"\\Corvane\\Kestrun\\Application\\";
  const struct {
    const wchar_t* user;     // HKCU "Version"
    const wchar_t* machine;  // HKLM "Version"
    const wchar_t* folder;
  } cases[] = {
      {L"5.1.2.3", L"", L"5.1.2.3"},
      {L"..\\..\\..\\Windows", L"4.0.0.1", L"4.0.0.1"},
      {L"5.1.2", L"5.1.2.3.4", L"1.0.0.0"},
      {L"5.1.2.3\\..", L"C:\\x", L"1.0.0.0"},
      {L"5.1.2.x", L"10.0.19045.1", L"10.0.19045.1"},
  };
  for (const auto& test : cases) {
    ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, inst.GetPath(1), L"Version", std::wstring(test.user)));
    ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(1), L"Version", std::wstring(test.machine)));
    // Read as a user's process, where the user's value is considered before the machine's. The
    // user text labels any failure.
    EXPECT_EQ(AsUsersProcess([&] { return inst.GetVersionFolder(1, false); }), application + test.folder) << test.user;
  }
}

TEST_F(MultiInstTest, SideBySideInstallation) {
  // The marker makes this side-by-side. The suffix comes from the installation folder, found by
  // stepping up over the version folder and Application, then lower-cased.
  RunFrom(L"C:\\Apps\\Kestrun\\Application\\5.1.2.3\\Kestrun.exe", true);
  MultiInst inst;
  inst.Init(L"Kestrun");
  // MD5 of "c:\apps\kestrun" as UTF-16LE.
  const std::wstring suffix = L"E008F58D491CF348AA6F29885A786742";
  EXPECT_TRUE(inst.side_by_side());
  EXPECT_EQ(inst.GetPath(0), L"SOFTWARE\\Corvane\\Kestrun_" + suffix);
  EXPECT_EQ(inst.GetPath(1), L"SOFTWARE\\Corvane\\Kestrun_" + suffix + L"\\Kestrun");
  // Kind 2's key stays outside the suffixed root, so installations share it.
  EXPECT_EQ(inst.GetPath(2), L"SOFTWARE\\KestrunBox");
  EXPECT_EQ(inst.user_data_root(), app_data + L"\\Corvane\\Kestrun_" + suffix);
  // The install path is not taken from the executable's folder: with no InstallPath it is still
  // the default below Program Files.
  EXPECT_EQ(inst.GetInstallPath(false), program_files + L"\\Corvane\\Kestrun");

  for (const wchar_t* folder : {L"D:\\Apps\\Kestrun\\Application\\5.1.2.3", L"d:\\APPS\\kestrun\\application",
                                L"\\\\?\\D:\\Apps\\Kestrun", L"D:\\Apps\\Kestrun\\.\\Application\\..\\Application\\"}) {
    EXPECT_EQ(SideBySideSuffix(folder), L"A8BABECB86716F301C017EB4C1FFC8DA") << folder;
  }
}

TEST_F(MultiInstTest, InstanceFolder) {
  EXPECT_EQ(GetInstanceFolder(L"D:\\Apps\\Kestrun\\Application\\5.1.2.3"), L"D:\\Apps\\Kestrun");
  EXPECT_EQ(GetInstanceFolder(L"D:\\Apps\\Kestrun\\Application\\"), L"D:\\Apps\\Kestrun");
  EXPECT_EQ(GetInstanceFolder(L"D:\\Apps\\Kestrun\\5.1.2.3-beta"), L"D:\\Apps\\Kestrun");
  EXPECT_EQ(GetInstanceFolder(L"D:\\Apps\\Kestrun\\5.1.2"), L"D:\\Apps\\Kestrun\\5.1.2");
  // A folder of neither shape comes back unchanged.
  EXPECT_EQ(GetInstanceFolder(L"D:\\Downloads"), L"D:\\Downloads");
}

// Without Init the root is empty, and every key path must be empty too, never a path from the top
// of a hive.
TEST_F(MultiInstTest, EmptyRootBeforeInitIsNeverDeleted) {
  MultiInst inst;
  // An unrelated value that a delete of an empty path would reach.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", L"v", 1));
  for (ProductKind kind : {0, 1, 2, 3, 201}) {
    EXPECT_EQ(inst.GetPath(kind), L"") << kind;
  }
  EXPECT_EQ(inst.GetEnvKeyPath(), L"");
  // An empty subkey would address the hive's top. The false result, and the value that survives,
  // show nothing was removed.
  EXPECT_FALSE(base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, inst.GetPath(0)));
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", L"v", 0), 1u);
  // Nor is anything written at the top of a hive.
  EXPECT_FALSE(inst.SetRegistryVersion(L"5.0.0.0"));
  EXPECT_FALSE(inst.SetExperimentId("x"));
  EXPECT_FALSE(inst.SetMainVersion(L"5.0.0.0"));
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, L"", L"Version", L"-"), L"-");
}

TEST_F(MultiInstTest, Versions) {
  auto machine = RunFrom(L"C:\\Apps\\Kestrun\\Application\\5.1.2.3\\KestrunInstaller.exe", false);
  MultiInst inst;
  inst.Init(L"Kestrun");
  const std::wstring root = inst.GetPath(0);
  const std::wstring product = inst.GetPath(1);

  // No Version in either hive yet, so the default is returned.
  EXPECT_EQ(inst.GetVersion(), L"1.0.0.0");
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"Version", L"5.0.0.1"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, root, L"Version", L"1.0.0.0"));
  EXPECT_EQ(inst.GetVersion(), L"5.0.0.1");
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, root, L"Version", L""));
  // A user's process takes HKCU's empty value as it stands instead of falling back to HKLM.
  EXPECT_EQ(AsUsersProcess([&] { return inst.GetVersion(); }), L"");
  EXPECT_EQ(inst.GetVersion(), L"5.0.0.1");  // root's own

  // The key of kind 3 lies directly below the root. The elevated read takes HKLM's value despite
  // HKCU's empty one.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun\\Image", L"Version", L"2.0.0.0"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun\\Image", L"Version", L""));
  EXPECT_EQ(inst.GetRegistryVersion(3), L"2.0.0.0");

  // Kind 1 without any "Version": the executable's version folder, written to both hives.
  EXPECT_EQ(inst.GetInstalledVersion(1), L"5.1.2.3");
  // record defaults to true, so the version taken from the executable's folder name is written to
  // both hives.
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, product, L"Version", L""), L"5.1.2.3");
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, product, L"Version", L""), L"5.1.2.3");
  // Once registered, that version also chooses kind 1's version folder.
  EXPECT_EQ(inst.GetVersionFolder(1, false), inst.GetInstallPath(false) + L"\\Application\\5.1.2.3");

  // main_version_retry_ms is set to 1 so the failing call below does not wait long.
  testsupport::UseSettings({{"app", {{"main_version_retry_ms", 1}}}});
  EXPECT_TRUE(inst.SetMainVersion(L"6.0.0.0"));
  EXPECT_EQ(inst.GetVersion(), L"6.0.0.0");
  // Writes to the root under HKCU now fail with access denied, so SetMainVersion reports false.
  // The fault is cleared so later writes succeed.
  platform::testing::InjectRegistryFault({"set", L"HKCU\\SOFTWARE\\Corvane\\Kestrun", static_cast<platform::LSTATUS>(platform::kErrorAccessDenied)});
  EXPECT_FALSE(inst.SetMainVersion(L"7.0.0.0"));
  platform::testing::ClearRegistryFaults();
}

TEST_F(MultiInstTest, InstalledVersionFromTheFileVersionOrNothing) {
  auto machine = RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  MultiInst inst;
  inst.Init(L"Kestrun");
  // Without a version text nothing is written and the missing version stands.
  EXPECT_EQ(inst.GetInstalledVersion(1), L"1.0.0.0");
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(1), L"Version", L"-"), L"-");
  // Without a recorded version, the store does not count as installed.
  EXPECT_FALSE(inst.IsStoreInstalled());
  // The executable sits outside any version folder, so once its file version has text, that text
  // is taken and recorded.
  machine->file_version = L"4.2.0.1";
  EXPECT_EQ(inst.GetInstalledVersion(1), L"4.2.0.1");
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, inst.GetPath(1), L"Version", L"-"), L"4.2.0.1");
}

TEST_F(MultiInstTest, BoxVersionAndStoreFiles) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  // Kind 1's version in both hives points at the version folder where the box files are laid out.
  for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
    ASSERT_TRUE(base::RegSetString(hive, L"SOFTWARE\\Corvane\\Kestrun\\Kestrun", L"Version", L"5.1.2.3"));
  }
  const std::wstring version_folder = program_files + L"\\Corvane\\Kestrun\\Application\\5.1.2.3";
  ASSERT_TRUE(platform::CreateDirectories(version_folder + L"\\KestrunBox"));
  // The VERSION file holds two lines joined by CRLF. Init reads it into box_version.
  ASSERT_TRUE(platform::WriteFileBytes(version_folder + L"\\KestrunBox\\VERSION", "3.2.1.0\r\nmore"));
  ASSERT_TRUE(platform::WriteFileBytes(version_folder + L"\\KestrunBox\\KobuxSVC.exe", ""));
  MultiInst inst;
  inst.Init(L"Kestrun");
  // The carriage return is dropped and the rest of the text kept, second line included.
  EXPECT_EQ(inst.box_version(), L"3.2.1.0\nmore");
  EXPECT_EQ(inst.GetInstalledVersion(2), L"3.2.1.0\nmore");
  // With the box folder inside the version folder, kind 2's install folder is that folder, not the
  // Program Files default seen earlier.
  EXPECT_EQ(inst.GetInstallFolder(2, false), version_folder + L"\\KestrunBox");
  // Each check after one more piece is added shows the store is still not installed until both
  // programs and both root Version values exist.
  EXPECT_FALSE(inst.IsStoreInstalled());
  ASSERT_TRUE(platform::WriteFileBytes(version_folder + L"\\KestrunStore.exe", ""));
  EXPECT_FALSE(inst.IsStoreInstalled());
  ASSERT_TRUE(platform::CreateDirectories(version_folder + L"\\Kestrun.exe"));  // anything by that name
  // The store's own part is there; the install's last write, the product's "Version", is not yet.
  EXPECT_FALSE(inst.IsStoreInstalled());
  // HKLM's root Version, even empty, is not enough while HKCU lacks one.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"Version", L""));
  // Killed between its two hives: the user's is written last.
  EXPECT_FALSE(inst.IsStoreInstalled());
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun", L"Version", L""));
  // Once both hives hold the root Version, the store counts as installed, even with empty text.
  EXPECT_TRUE(inst.IsStoreInstalled());
}

// What the user's hive says decides nothing an elevated run does: its version, host, client type
// and whether the store is installed come from the machine's hive and root's folders. The user's
// hive can only make it install again.
TEST_F(MultiInstTest, AnElevatedRunDecidesByTheMachineHive) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  // The shared Instance may already have had Init in another test. Both such tests run from the
  // same plain path, so the root is the same either way.
  MultiInst::Instance().Init(L"Kestrun");
  const MultiInst& inst = MultiInst::Instance();
  const std::wstring root = inst.GetPath(0);
  const std::wstring version_folder = program_files + L"\\Corvane\\Kestrun\\Application\\5.1.2.3";
  ASSERT_TRUE(platform::CreateDirectories(version_folder));
  ASSERT_TRUE(platform::WriteFileBytes(version_folder + L"\\KestrunStore.exe", ""));
  ASSERT_TRUE(platform::WriteFileBytes(version_folder + L"\\Kestrun.exe", ""));
  // Everything written by the user alone.
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, root, L"Version", L"5.1.2.3"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, inst.GetPath(1), L"Version", L"5.1.2.3"));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"api_debug_mode", 1));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"ClientType", 4));
  struct Reading {
    std::wstring version, folder;
    bool debug;
    std::int32_t client_type;
    bool installed, earlier;
  };
  // One lambda gathers every decision, so the same calls run once as the user's process and once
  // as the elevated one.
  const auto read = [&] {
    return Reading{inst.GetVersion(),  inst.GetVersionFolder(1, false), inst.IsApiDebugMode(),
                   GetClientType(),    inst.IsStoreInstalled(),        inst.HasEarlierInstall()};
  };
  const Reading user_reads = AsUsersProcess(read);
  EXPECT_EQ(user_reads.version, L"5.1.2.3");
  EXPECT_EQ(user_reads.folder, version_folder);
  EXPECT_TRUE(user_reads.debug);
  EXPECT_EQ(user_reads.client_type, 4);
  EXPECT_TRUE(user_reads.installed);
  EXPECT_TRUE(user_reads.earlier);
  // Run as elevated, HKCU is ignored: default version and folder, debug off, client type -1, and
  // no install, earlier or current.
  const Reading root_reads = read();
  EXPECT_EQ(root_reads.version, L"1.0.0.0");
  EXPECT_EQ(root_reads.folder, program_files + L"\\Corvane\\Kestrun\\Application\\1.0.0.0");
  EXPECT_FALSE(root_reads.debug);
  EXPECT_EQ(root_reads.client_type, -1);
  EXPECT_FALSE(root_reads.installed);
  EXPECT_FALSE(root_reads.earlier);
  // The machine's values as an install writes them: then the user's hive can only take away.
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"Version", L"5.1.2.3"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(1), L"Version", L"5.1.2.3"));
  // With both versions in HKLM and both programs present, the store is installed; HKCU's root
  // Version still exists too.
  EXPECT_TRUE(inst.IsStoreInstalled());
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, root, L"Version", L"9.9.9.9"));
  // A different HKCU Version does not change the elevated reading.
  EXPECT_EQ(inst.GetVersion(), L"5.1.2.3");
  ASSERT_TRUE(base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, root));
  // Removing the user's tree makes the store count as not installed, but HKLM and the folder still
  // show an earlier install.
  EXPECT_FALSE(inst.IsStoreInstalled());  // installed again
  EXPECT_TRUE(inst.HasEarlierInstall());  // and never taken for a new install
}

TEST_F(MultiInstTest, DiskImageState) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  MultiInst inst;
  inst.Init(L"Kestrun");
  // create=true makes kind 3's folder so image files can be placed in it.
  const std::wstring images = inst.GetInstallFolder(3, true);
  EXPECT_EQ(inst.GetDiskImageState(), -1);
  ASSERT_TRUE(platform::WriteFileBytes(images + L"\\data.vdi", ""));
  // data.vdi counts as a disk image but sets neither bit, so the state moves from -1 to 0.
  EXPECT_EQ(inst.GetDiskImageState(), 0);
  ASSERT_TRUE(platform::WriteFileBytes(images + L"\\system.vhd", ""));
  EXPECT_EQ(inst.GetDiskImageState(), 1);
  ASSERT_TRUE(platform::WriteFileBytes(images + L"\\data.vhd", ""));
  // system.vhd gave bit 0 (1). data.vhd adds bit 1, so 1 | 2 = 3.
  EXPECT_EQ(inst.GetDiskImageState(), 3);
}

TEST_F(MultiInstTest, RegistryNumbersAndTexts) {
  RunFrom(L"C:\\Downloads\\KestrunInstaller.exe", false);
  // Instance is shared, and Init does nothing after the first call, so whichever test runs first
  // fixes its root.
  MultiInst::Instance().Init(L"Kestrun");
  const MultiInst& inst = MultiInst::Instance();
  const std::wstring root = inst.GetPath(0);

  // With no ClientType in either hive, the read gives -1.
  EXPECT_EQ(GetClientType(), -1);
  EXPECT_TRUE(SetClientType(-1));
  // -1 is stored as a 64-bit value with every bit set, the sign extended.
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, root, L"ClientType", 0), ~std::uint64_t{0});
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"ClientType", 4));
  EXPECT_EQ(GetClientType(), 4);  // -1 under HKCU sends the read to HKLM
  // A value other than -1 under HKCU is taken over HKLM's 4.
  EXPECT_TRUE(SetClientType(2));
  EXPECT_EQ(GetClientType(), 2);

  // With no ChannelId stored, the default is 2000.
  EXPECT_EQ(inst.GetChannelId(), 2000);
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"ChannelId", 0x1'0000'0007ULL));
  // Only the low 32 bits of the stored 64-bit value are kept, so 0x1'0000'0007 reads as 7.
  EXPECT_EQ(inst.GetChannelId(), 7);

  EXPECT_FALSE(inst.IsApiDebugMode());
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"api_debug_mode", 2));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"api_debug_mode", 1));
  // HKCU holds 2 and HKLM 1, and the result is true.
  EXPECT_TRUE(inst.IsApiDebugMode());

  EXPECT_TRUE(inst.SetExperimentId("exp-1"));
  // ExperimentId is written as text under the root in HKLM.
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"ExperimentId", L""), L"exp-1");

  const std::wstring env = inst.GetEnvKeyPath();
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, env, L"VPoDioa", L"DEFAULT_VALUE"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, env, L"VPoDioa", L"user-value"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, env, L"VWiDioa", L"machine"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, env, L"MsSdkDownRet", L"user-only"));
  // Type 2 reads VPoDioa and gets HKCU's text rather than HKLM's DEFAULT_VALUE. Type 1 reads
  // VWiDioa, which is present only in HKLM. Types 3 and 5 find nothing.
  EXPECT_EQ(GetDioaValue(2), "user-value");
  EXPECT_EQ(GetDioaValue(1), "machine");
  EXPECT_EQ(GetDioaValue(3), "");
  EXPECT_EQ(GetDioaValue(5), "");
  // MsSdkDownRet exists only under HKCU and still reads as empty here.
  EXPECT_EQ(GetMsSdkDownRet(), "");

  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  // AppStoreLaunchTime lives under kind 1's key in HKCU and comes back as the stored 64-bit
  // number. It was 0 while absent.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, inst.GetPath(1), L"AppStoreLaunchTime", 1700000000000ULL));
  EXPECT_EQ(GetAppStoreLaunchTime(), 1700000000000ULL);
}

TEST_F(MultiInstTest, TempSubfolders) {
  // The temporary folders need no Init. kRoot ends in a separator, other ids name a subfolder
  // without one, and both are created.
  const std::wstring root = GetTempSubfolder(TempFolderId::kRoot);
  EXPECT_EQ(root, platform::GetTempPath() + L"Corvane\\Kestrun\\");
  EXPECT_TRUE(platform::IsDirectory(root));
  const std::wstring resources = GetTempSubfolder(TempFolderId::kInstallResources);
  EXPECT_EQ(resources, platform::GetTempPath() + L"Corvane\\Kestrun\\install-resources");
  EXPECT_TRUE(platform::IsDirectory(resources));
}

}  // namespace
}  // namespace app
