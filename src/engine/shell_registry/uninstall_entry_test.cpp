// Uninstall entry, URL scheme and OEM counter against the sandbox's registry.
#include "engine/shell_registry/uninstall_entry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/platform/injected_faults.h"

namespace {

using platform::HKEY;

// A value's type and text as stored; none when the key or the value is missing.
struct Stored {
  // The raw registry type, so a test can tell REG_SZ from REG_QWORD.
  platform::DWORD type = 0;
  std::wstring text;
};
// Queries the size first, then reads the data into a buffer of that size; only REG_SZ data is
// turned into text.
std::optional<Stored> Read(HKEY root, const std::wstring& key, const std::wstring& name) {
  HKEY handle = nullptr;
  if (platform::RegOpenKeyExW(root, key.c_str(), 0, platform::KEY_READ, &handle) != 0) return std::nullopt;
  Stored stored;
  platform::DWORD size = 0;
  if (platform::RegQueryValueExW(handle, name.c_str(), &stored.type, nullptr, &size) != 0) {
    platform::RegCloseKey(handle);
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  platform::RegQueryValueExW(handle, name.c_str(), &stored.type, reinterpret_cast<platform::BYTE*>(bytes.data()), &size);
  platform::RegCloseKey(handle);
  if (stored.type == platform::REG_SZ) {
    stored.text = platform::Utf16LeBytesToWide(bytes);
    // The stored size includes the terminating NUL, which the expected texts lack.
    if (!stored.text.empty() && stored.text.back() == L'\0') stored.text.pop_back();
  }
  return stored;
}

// Opening the key for reading is enough; a key without values counts.
bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY handle = nullptr;
  if (platform::RegOpenKeyExW(root, key.c_str(), 0, platform::KEY_READ, &handle) != 0) return false;
  platform::RegCloseKey(handle);
  return true;
}

// The ASSERT returns from this helper only; the calling test goes on.
void ExpectText(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text) {
  const auto stored = Read(root, key, name);
  ASSERT_TRUE(stored) << platform::NarrowUtf8(key + L" " + name);
  EXPECT_EQ(stored->type, platform::REG_SZ);
  EXPECT_EQ(stored->text, text) << platform::NarrowUtf8(key + L" " + name);
}

class ShellRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { app::MultiInst::Instance().Init(L"Kestrun"); }
  // Injected faults are cleared so none carries over to the next test.
  void TearDown() override { platform::testing::ClearRegistryFaults(); }
  static constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
};

// Both variants, in an install path with blanks: quoted where a command line is built, as it is in
// the path values.
TEST_F(ShellRegistryTest, UninstallEntryVariantsAndUrlScheme) {
  // The entry digit is the one WriteUninstallEntry puts into the command: 2 for the store, 1 for
  // the engine.
  const struct {
    bool engine;
    std::wstring key;
    std::wstring display_name;
    std::wstring entry;
  } variants[] = {
      {false, L"Kestrun", L"CorvaneLumora", L"2"},
      {true, L"Kestrun-ms", L"CorvaneLumora-Kestrun", L"1"},
  };
  auto& inst = app::MultiInst::Instance();
  // One path with blanks and one without; the expected texts are built from the folder the same
  // way for both.
  for (const std::wstring install_path : {L"C:\\Program Files\\Corvane Apps\\Kestrun", L"D:\\Kestrun"}) {
    ASSERT_TRUE(inst.SetInstallPath(install_path));
    const std::wstring folder = inst.GetInstallFolder(1, false);
    const std::wstring uninstaller = folder + L"\\Uninstall.exe";
    const std::wstring launcher = folder + L"\\KestrunLauncher.exe";
    for (const auto& v : variants) {
      // The result is not checked here; the next test covers it.
      engine::WriteUninstallEntry(L"9.8.7.6", v.engine);
      const std::wstring key = kUninstall + v.key;
      ExpectText(base::HKEY_LOCAL_MACHINE, key, L"DisplayIcon", uninstaller);
      ExpectText(base::HKEY_LOCAL_MACHINE, key, L"DisplayName", v.display_name);
      ExpectText(base::HKEY_LOCAL_MACHINE, key, L"DisplayVersion", L"9.8.7.6");
      ExpectText(base::HKEY_LOCAL_MACHINE, key, L"Publisher", std::wstring(engine::kPublisher));
      ExpectText(base::HKEY_LOCAL_MACHINE, key, L"UninstallString",
                 L"\"" + uninstaller + L"\" --oem-uninstall=0 --uninstall-entry=" + v.entry);

      // The scheme key is the same for both variants, so these checks see the last variant's
      // writes over the first's.
      ExpectText(base::HKEY_CLASSES_ROOT, L"Kestrun", L"", L"Kestrun class");
      ExpectText(base::HKEY_CLASSES_ROOT, L"Kestrun", L"URL Protocol", launcher);
      ExpectText(base::HKEY_CLASSES_ROOT, L"Kestrun\\DefaultIcon", L"", launcher + L",1");
      // These keys exist but hold no default value: an empty text only creates the key.
      for (const wchar_t* bare : {L"Kestrun\\shell", L"Kestrun\\shell\\open"}) {
        EXPECT_TRUE(KeyExists(base::HKEY_CLASSES_ROOT, bare));
        EXPECT_FALSE(Read(base::HKEY_CLASSES_ROOT, bare, L""));
      }
      ExpectText(base::HKEY_CLASSES_ROOT, L"Kestrun\\shell\\open\\command", L"", L"\"" + launcher + L"\" \"%1\"");
    }
  }
}

// Probes that succeed, then the same calls under injected faults.
TEST_F(ShellRegistryTest, WritesReportTheConjunctionOfTheirResults) {
  EXPECT_TRUE(engine::WriteUninstallRegistryEntry(L"Probe", L"cmd", L"icon", L"name", L"1.0", L"maker"));
  EXPECT_TRUE(engine::RegisterUrlProtocol(L"probe-scheme", L"Probe class", L"C:\\p.exe"));

  // The fault refuses every value set under this key, so not even DisplayName is there afterwards.
  platform::testing::InjectRegistryFault({"set", L"Uninstall\\Failing", platform::kErrorAccessDenied});
  EXPECT_FALSE(engine::WriteUninstallRegistryEntry(L"Failing", L"cmd", L"icon", L"name", L"1.0", L"maker"));
  EXPECT_FALSE(Read(base::HKEY_LOCAL_MACHINE, std::wstring(kUninstall) + L"Failing", L"DisplayName"));
  // Only the command key fails: the five other writes are still made.
  platform::testing::InjectRegistryFault({"set", L"failing-scheme\\shell\\open\\command", platform::kErrorAccessDenied});
  EXPECT_FALSE(engine::RegisterUrlProtocol(L"failing-scheme", L"Failing class", L"C:\\f.exe"));
  ExpectText(base::HKEY_CLASSES_ROOT, L"failing-scheme\\DefaultIcon", L"", L"C:\\f.exe,1");
  // The key is created although setting its value fails.
  EXPECT_TRUE(KeyExists(base::HKEY_CLASSES_ROOT, L"failing-scheme\\shell\\open\\command"));
}

TEST_F(ShellRegistryTest, OemCounterSetsTheChannelBitOnce) {
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  ASSERT_FALSE(root.empty());
  // Each case gives the value before (none: missing), the channels marked in order, and the value
  // expected after. E.g. 2 with verodi gives 2 | 8 = 10, and "LMR" matches no channel because the
  // lookup is case-sensitive.
  const struct {
    std::optional<std::uint64_t> before;
    std::vector<std::string> calls;
    std::optional<std::uint64_t> after;
  } cases[] = {
      {std::nullopt, {"lmr"}, 1},
      {8, {"lmr"}, 9},
      {1, {"lmr"}, 1},
      {2, {"verodi"}, 10},
      {std::nullopt, {"zepro", "lmr"}, 2},        // a second call does nothing, whatever the channel
      {std::nullopt, {"nobody", "lmr"}, std::nullopt},  // an unknown channel uses the mark up too
      {4, {"LMR"}, 4},
  };
  for (const auto& c : cases) {
    // The whole product key is deleted, so each case starts from its own before value.
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, root);
    if (c.before) base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", *c.before);
    // A fresh counter per case; the process's counter would be used up after the first case.
    engine::OemCounter counter;
    for (const auto& call : c.calls) counter.Mark(call);
    const auto stored = Read(base::HKEY_LOCAL_MACHINE, root, L"OemCounter");
    // The first channel names the failing case.
    ASSERT_EQ(stored.has_value(), c.after.has_value()) << c.calls[0];
    if (c.after) {
      EXPECT_EQ(stored->type, platform::REG_QWORD);
      EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", 0), *c.after) << c.calls[0];
    }
  }
}

TEST_F(ShellRegistryTest, OemCounterOfAnotherTypeCountsAsZero) {
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(base::HKEY_LOCAL_MACHINE, root.c_str(), 0, platform::KEY_WRITE, &key, nullptr), 0);
  // A REG_DWORD of 8 reads as 0 through RegGetQword, so marking zepro stores 2, not 10.
  const std::uint32_t eight = 8;
  platform::RegSetValueExW(key, L"OemCounter", platform::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&eight), 4);
  platform::RegCloseKey(key);
  // Goes through the process-wide counter, unlike the local counters above.
  engine::MarkOemCounter("zepro");
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", 0), 2u);
  // The process's mark is used up.
  engine::MarkOemCounter("lmr");
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", 0), 2u);
}

}  // namespace
