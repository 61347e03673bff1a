/*
 * Exercises the shell layer of the sandbox: shell links saved as desktop-entry files and loaded
 * back, special-folder lookups, change-notify logging, opening a document through its registry
 * class command, and adding the execute bit. ShellLink calls need a ComThread alive on the calling
 * thread. Saved links are read as host files through HostPath and ReadHost, and their Exec lines
 * are compared with the sandbox root's host path. Tests that play the user by another account skip
 * unless the process runs as root.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "desktop_entry_check.h"
#include "sandbox_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Scoped COM for the current thread: constructed before any ShellLink::Create and uninitialized
// when the test body ends, since Create returns CO_E_NOTINITIALIZED without it.
struct ComThread {
  ComThread() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComThread() { CoUninitialize(); }
};

// Whole host file as raw bytes; binary mode keeps the newlines as written, and a file that cannot
// be opened yields an empty string.
std::string ReadHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same Create call fails and leaves the optional empty until COM is set up on this thread,
// then succeeds.
TEST(ShellLink, NeedsComOnTheThread) {
  std::optional<ShellLink> link;
  EXPECT_EQ(ShellLink::Create(link), CO_E_NOTINITIALIZED);
  EXPECT_FALSE(link);
  ComThread com;
  EXPECT_EQ(ShellLink::Create(link), S_OK);
}

TEST(ShellLink, SavedEntryIsValidAndLoadsTheExactTexts) {
  ComThread com;
  const std::wstring folder = GetKnownFolder(KnownFolder::Desktop);
  struct Case {
    const char* name;
    std::wstring target, arguments, description, icon;
    std::string exec_after_root;  // the Exec value after the sandbox root's host path
  };
  // The first case needs the quotes around 2 and KestrunStore.exe gone and the trailing blank
  // dropped; the second needs $ and the backtick escaped, the backslash doubled, and % written as
  // %%.
  const Case cases[] = {
      {"blank in the target, quoted arguments", L"C:\\Program Files\\Kestrun 1\\KestrunLauncher.exe",
       L"--from \"2\" --launch-proc-name \"KestrunStore.exe\" ", L"", L"",
       "/drives/C/Program Files/Kestrun 1/KestrunLauncher.exe\" --from 2 --launch-proc-name KestrunStore.exe\n"},
      {"reserved characters, percent, CJK and an icon", L"C:\\a\\$x`y%1.exe",
       L"--odd \"a\\\"b\" 100%", L"畅玩手机软件\\说明", L"C:\\icons\\apk.ico",
       "/drives/C/a/\\\\$x\\\\`y%%1.exe\" --odd \"a\\\\\"b\" 100%%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ShellLink> link;
    ASSERT_EQ(ShellLink::Create(link), S_OK);
    link->SetPath(c.target);
    link->SetArguments(c.arguments);
    link->SetDescription(c.description);
    if (!c.icon.empty()) link->SetIconLocation(c.icon, 0);
    // Both cases save to this one path, so the second save replaces the first entry.
    const std::wstring path = PathJoin(folder, L"CorvaneLumora-畅玩手机软件游戏.lnk");
    ASSERT_EQ(link->Save(path, true), S_OK);
    const fs::path host = HostPath(path);
    // An empty string from the validator means the file is a valid desktop entry.
    EXPECT_EQ(testsupport::ValidateDesktopEntry(host), "");
    const std::string text = ReadHost(host);
    // The entry's Name is the file name without its .lnk suffix, CJK kept as UTF-8.
    EXPECT_NE(text.find("Name=CorvaneLumora-畅玩手机软件游戏\n"), std::string::npos) << text;
    // The desktop runs the host form of the target, quoted, and the arguments as the program gets them.
    EXPECT_NE(text.find("Exec=\"" + testsupport::SandboxRoot().string() + c.exec_after_root), std::string::npos)
        << text;

    std::optional<ShellLink> loaded;
    ASSERT_EQ(ShellLink::Create(loaded), S_OK);
    ASSERT_EQ(loaded->Load(path, STGM_READ), S_OK);
    std::wstring target;
    // The target comes back in the Windows form it was set in, not the host form used in Exec,
    // within a buffer of 260 characters.
    EXPECT_EQ(loaded->GetPath(target, 260, SLGP_UNCPRIORITY | SLGP_RAWPATH), S_OK);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(loaded->arguments(), c.arguments);
    EXPECT_EQ(loaded->description(), c.description);
    // The icon reads back as "path,index", so an icon set with index 0 gains ",0".
    EXPECT_EQ(loaded->icon_location(), c.icon.empty() ? L"" : c.icon + L",0");
  }
}

TEST(ShellLink, ExecArgumentsSplitAsTheProgramWouldGetThem) {
  ComThread com;
  std::optional<ShellLink> link;
  ASSERT_EQ(ShellLink::Create(link), S_OK);
  link->SetPath(L"C:\\p\\launcher.exe");
  // The quoted path holds a blank and backslashes, and must reach the program as a single
  // argument.
  link->SetArguments(L"--local-install \"C:\\my files\\a.apk\" plain");
  const std::wstring path = PathJoin(GetKnownFolder(KnownFolder::Desktop), L"x.lnk");
  ASSERT_EQ(link->Save(path, false), S_OK);
  const std::string text = ReadHost(HostPath(path));
  // Within the Exec value a backslash is doubled once for the quoting and once for the string.
  EXPECT_NE(text.find("Exec=" + HostPath(L"C:\\p\\launcher.exe").string() +
                      " --local-install \"C:\\\\\\\\my files\\\\\\\\a.apk\" plain\n"),
            std::string::npos)
      << text;
}

// A symlink planted at the link's name is refused on load and replaced, not written through, on
// save.
TEST(ShellLink, LinksAreNeitherFollowedNorWrittenThrough) {
  ComThread com;
  const std::wstring desktop = GetKnownFolder(KnownFolder::Desktop);
  const fs::path outside = testsupport::MakeTempDir("outside") / "victim.txt";
  std::ofstream(outside) << "keep";
  const std::wstring path = PathJoin(desktop, L"planted.lnk");
  // The symlink is made on the host side, outside the platform's own file calls.
  fs::create_symlink(outside, HostPath(path));

  std::optional<ShellLink> link;
  ASSERT_EQ(ShellLink::Create(link), S_OK);
  // Loading through the planted link fails, so nothing of the outside file is read.
  EXPECT_FALSE(Succeeded(link->Load(path, STGM_READ)));
  link->SetPath(L"C:\\Kestrun\\KestrunLauncher.exe");
  // The save puts a regular file where the symlink was; the outside file keeps "keep".
  ASSERT_EQ(link->Save(path, true), S_OK);
  EXPECT_EQ(ReadHost(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(HostPath(path)));
  EXPECT_EQ(link->Load(path, STGM_READ), S_OK);
  // No temporary is left beside it.
  EXPECT_EQ(ListDirectory(desktop).size(), 1u);

  // A file over the 64 KiB cap, and a file that is no desktop entry, are not links.
  const std::wstring big = PathJoin(desktop, L"big.lnk");
  // The header is a valid one, so only the size of about 70 KiB makes the load fail.
  ASSERT_TRUE(WriteFileBytes(big, "[Desktop Entry]\nX-Kestrun-Target=C:\\x\n" + std::string(70 * 1024, '#')));
  EXPECT_FALSE(Succeeded(link->Load(big, STGM_READ)));
  const std::wstring foreign = PathJoin(desktop, L"foreign.lnk");
  // A short binary blob that is no desktop-entry text.
  ASSERT_TRUE(WriteFileBytes(foreign, std::string("L\0\0\0\x01\x14\x02\0", 8)));
  EXPECT_FALSE(Succeeded(link->Load(foreign, STGM_READ)));
  EXPECT_FALSE(Succeeded(link->Load(PathJoin(desktop, L"missing.lnk"), STGM_READ)));
}

// Under root, the saved entry's owner is the desktop folder's owner and the sandbox user, not
// root.
TEST(ShellLink, ElevatedSaveOnTheDesktopBelongsToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ComThread com;
  std::optional<ShellLink> link;
  ASSERT_EQ(ShellLink::Create(link), S_OK);
  link->SetPath(L"C:\\Kestrun\\KestrunLauncher.exe");
  const std::wstring path = PathJoin(GetKnownFolder(KnownFolder::Desktop), L"mine.lnk");
  ASSERT_EQ(link->Save(path, true), S_OK);
  struct stat desktop_st {}, link_st {};
  ASSERT_EQ(::stat(HostPath(GetKnownFolder(KnownFolder::Desktop)).c_str(), &desktop_st), 0);
  ASSERT_EQ(::stat(HostPath(path).c_str(), &link_st), 0);
  EXPECT_EQ(link_st.st_uid, desktop_st.st_uid);
  EXPECT_EQ(link_st.st_uid, SandboxUser().uid);
}

TEST(ShellFolders, DesktopAndCommonProgramsOnTheKnownFolders) {
  std::wstring path;
  ASSERT_TRUE(SHGetSpecialFolderPathW(0, path, CSIDL_DESKTOP, true));
  EXPECT_EQ(path, GetKnownFolder(KnownFolder::Desktop));
  ASSERT_EQ(SHGetFolderPathW(0, CSIDL_COMMON_PROGRAMS, 0, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(path, GetKnownFolder(KnownFolder::CommonPrograms));
  // A folder id other than those mapped here is refused with E_INVALIDARG.
  EXPECT_EQ(SHGetFolderPathW(0, 0x1a, 0, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

// A regular file where the desktop folder belongs makes the lookup fail even with create set, and
// the output path stays empty.
TEST(ShellFolders, AFileWhereTheDesktopGoesFails) {
  const std::wstring desktop = L"C:\\Users\\" + CurrentUserName() + L"\\Desktop";
  fs::create_directories(HostPath(PathParent(desktop)));
  std::ofstream(HostPath(desktop)) << "not a folder";
  std::wstring path;
  EXPECT_FALSE(SHGetSpecialFolderPathW(0, path, CSIDL_DESKTOP, true));
  EXPECT_TRUE(path.empty());
}

// Each call appends one JSON line, also from another thread; the flags are logged as passed, so
// the first line has the flush bit 0x1000 on top of the second line's 0x0003.
TEST(SHChangeNotify, RecordsOneLinePerCall) {
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_DWORD | SHCNF_FLUSH, nullptr, nullptr);
  std::thread other([] { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_DWORD, nullptr, nullptr); });
  other.join();
  std::ifstream in(ShellNotifyLogHostPath());
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], SHCNE_ASSOCCHANGED);
  EXPECT_EQ(lines[0]["flags"], 0x1003);
  EXPECT_EQ(lines[1]["flags"], 0x0003);
}

// Sets the key's unnamed default value as REG_SZ in UTF-16LE with its terminator; "Kestrun.apk" is
// 11 characters plus NUL, so 24 bytes.
void SetClassesDefault(HKEY root, const std::wstring& key_path, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key_path.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr), kErrorSuccess);
  const std::string bytes = WideToUtf16LeBytes(text + L'\0');
  ASSERT_EQ(RegSetValueExW(key, L"", REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            kErrorSuccess);
  RegCloseKey(key);
}

TEST(ShellOpen, ADocumentOpensWithItsExtensionsCommand) {
  // The handler sits under a folder with a blank, as under Program Files.
  const std::wstring folder = L"C:\\Program Files\\Kestrun Test";
  ASSERT_TRUE(CreateDirectories(folder));
  const std::wstring launcher = PathJoin(folder, L"KestrunLauncher.exe");
  // The fixture program reads the .fixture.json beside it and appends its argv as one JSON line to
  // the record file.
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, HostPath(launcher));
  const fs::path record = testsupport::SandboxRoot() / "launcher.jsonl";
  std::ofstream(HostPath(launcher).string() + ".fixture.json") << nlohmann::json{{"record", record.string()}}.dump();

  const std::wstring package = PathJoin(folder, L"my game.apk");
  ASSERT_TRUE(WriteFileBytes(package, "PK"));
  // Before any class is registered for .apk, the open fails with no association.
  EXPECT_EQ(ShellOpen(package, L"", L"").error, kErrorNoAssociation);

  // The extension sits in HKCU and its command in HKLM, so the lookup has to combine both hives.
  SetClassesDefault(HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"Kestrun.apk");
  SetClassesDefault(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Kestrun.apk\\shell\\open\\command",
                    L"\"" + launcher + L"\" --from \"13\" --local-install \"%1\" ");
  // The "ignored" parameters add nothing: argv stays launcher, --from, 13, --local-install,
  // package, five entries with quotes stripped and %1 replaced by the package's Windows path.
  auto started = ShellOpen(package, L"ignored", L"");
  ASSERT_TRUE(started.process) << started.error;
  ASSERT_TRUE(started.process->Wait(10000));
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto argv = nlohmann::json::parse(line);
  ASSERT_EQ(argv.size(), 5u) << line;
  EXPECT_EQ(argv[2], "13");
  EXPECT_EQ(argv[4], NarrowUtf8(package));
}

// The user's own class (HKCU's come first) for a document the elevated process opens: its command runs
// as the user, and the document's path, whatever it holds, is one argument of it.
TEST(ShellOpen, AnElevatedOpenRunsTheUsersCommandAsTheUserWithThePathAsOneArgument) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  // The handler must run as the sandbox user, a different uid from root.
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  testsupport::UseSettings({{"processes", {{"elevated", true}}}});
  const fs::path folder = testsupport::MakeTempDir("user-command");
  ::chmod(folder.c_str(), 0777);
  const fs::path handler = folder / "handler";
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, handler);
  const fs::path record = folder / "calls.jsonl";
  std::ofstream(handler.string() + ".fixture.json") << nlohmann::json{{"record_call", record.string()}}.dump();
  SetClassesDefault(HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"Users.apk");
  SetClassesDefault(HKEY_CURRENT_USER, L"Software\\Classes\\Users.apk\\shell\\open\\command",
                    L"\"" + WindowsPathOf(handler) + L"\" --open \"%1\" --after");
  // A host folder's name may hold what a Windows name may not.
  const fs::path documents = folder / "a\" --quoted \"b";
  fs::create_directories(documents);
  const std::wstring document = WindowsPathOf(documents / "my game.apk");
  ASSERT_TRUE(WriteFileBytes(document, "PK"));

  auto started = ShellOpen(document, L"", L"");
  ASSERT_TRUE(started.process) << started.error;
  ASSERT_TRUE(started.process->Wait(10000));
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto call = nlohmann::json::parse(line);
  EXPECT_EQ(call["uid"], SandboxUser().uid);
  // The recorded argv keeps the document path as one entry between --open and --after.
  EXPECT_EQ(call["argv"], (nlohmann::json{NarrowUtf8(WindowsPathOf(handler)), "--open", NarrowUtf8(document), "--after"}));
}

// A 0600 file gains only the owner's execute bit and ends as 0700; a folder's descriptor and -1
// are refused, and the folder's mode stays unchanged.
TEST(SetExecutable, AddsTheOwnersExecuteBitToARegularFileOnly) {
  const std::wstring file = PathJoin(GetKnownFolder(KnownFolder::Temp), L"run.exe");
  ASSERT_TRUE(WriteFileBytes(file, "x"));
  ::chmod(HostPath(file).c_str(), 0600);
  const int fd = ::open(HostPath(file).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SetExecutable(fd));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(HostPath(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string folder = HostPath(GetKnownFolder(KnownFolder::Temp)).string();
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  const auto folder_mode = st.st_mode & 07777;
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  EXPECT_FALSE(SetExecutable(folder_fd));
  ::close(folder_fd);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, folder_mode);
  EXPECT_FALSE(SetExecutable(-1));
}

}  // namespace
}  // namespace platform
