/*
 * Checks the registry-backed settings: what counts as a mark, the switch defaults and the
 * auto-start mark written with the switch, the duration stamp, the default tables, and the version
 * taken from the machine services layer. Each test initializes MultiInst with "Kestrun" first. The
 * literal key paths below are the keys the code is expected to build from that root.
 */
#include "app/install_settings.h"

#include <gtest/gtest.h>

#include "app/machine_services.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/registry.h"
#include "platform/win32_error.h"

namespace app {
namespace {

constexpr const wchar_t* kMarkKey = L"SOFTWARE\\Corvane\\Kestrun\\Mark";
constexpr const wchar_t* kSettingsKey = L"SOFTWARE\\Corvane\\Kestrun\\Settings\\KestrunStore";

TEST(InstallMark, SetWhenTheQwordIsNotZero) {
  MultiInst::Instance().Init(L"Kestrun");
  const InstallMark mark(L"daruv.sdk.desktop_link.mark");
  EXPECT_FALSE(mark.IsSet());
  // Both 2 and the all-ones value count as set, not only the 1 that Set writes.
  for (std::uint64_t value : {std::uint64_t{2}, ~std::uint64_t{0}}) {
    ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, kMarkKey, L"daruv.sdk.desktop_link.mark", value));
    EXPECT_TRUE(mark.IsSet());
  }
  // A REG_DWORD 1 is not a mark.
  platform::HKEY key = nullptr;
  // The key is opened directly because the value must have the type REG_DWORD.
  ASSERT_EQ(platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, kMarkKey, 0, platform::KEY_WRITE, &key, nullptr),
            static_cast<platform::LSTATUS>(platform::kErrorSuccess));
  const std::uint32_t one = 1;
  ASSERT_EQ(platform::RegSetValueExW(key, L"dword.mark", platform::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&one),
                                     sizeof(one)),
            static_cast<platform::LSTATUS>(platform::kErrorSuccess));
  platform::RegCloseKey(key);
  EXPECT_FALSE(InstallMark(L"dword.mark").IsSet());
  // Set on a fresh name writes exactly 1.
  EXPECT_TRUE(InstallMark(L"new.mark").Set());
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, kMarkKey, L"new.mark", 0), 1u);
}

TEST(Switches, DefaultsAndTheAutoStartMark) {
  MultiInst::Instance().Init(L"Kestrun");
  // Nothing has been written yet, so both reads give the built-in default 1.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);

  // Writes the switch to HKLM and, because no mark exists yet, writes the mark as 1.
  SetAppStoreAutoStartSwitch(1);
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, kMarkKey, L"bugfix.switch.autostart.mark", 0), 1u);
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, kSettingsKey, L"AppStoreAutoStartSwitch", 9), 1u);
  // An existing mark is left as it is.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, kMarkKey, L"bugfix.switch.autostart.mark", 5));
  SetAppStoreAutoStartSwitch(0);
  EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, kMarkKey, L"bugfix.switch.autostart.mark", 0), 5u);
  // The switch still changes even though the existing mark is kept.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);
  SetAppStoreAutoStartSwitch(2);  // only 1 means on
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);

  // The pre-download switch is per user; the machine-wide value does not count.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, kSettingsKey, L"PreDownloadSwitch", 0));
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, kSettingsKey, L"PreDownloadSwitch", 0));
  EXPECT_EQ(GetPreDownloadSwitch(), 0);
}

TEST(RegistryDuration, ReadsTheStampOrZero) {
  MultiInst::Instance().Init(L"Kestrun");
  // An empty name has no key, so Get returns 0 without reading.
  EXPECT_EQ(RegistryDuration(L"").Get(), 0);
  // A name with no stored value also reads as 0.
  EXPECT_EQ(RegistryDuration(L"diag").Get(), 0);
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun\\Duration", L"diag", 1700000000123ULL));
  // A value wider than 32 bits comes back whole.
  EXPECT_EQ(RegistryDuration(L"diag").Get(), 1700000000123LL);
}

TEST(SettingsDefaults, TablesHoldTheStoreDefaults) {
  EXPECT_EQ(SettingsDefaults().size(), 15u);
  EXPECT_EQ(SettingsDefaults().at("PreDownloadSwitch"), 1);
  EXPECT_EQ(SettingsDefaults().at("BossKey"), 0);
  EXPECT_EQ(SettingsTextDefaultsForTesting().at("DisableAppNotificationList"), "[]");
  EXPECT_EQ(AutoStartDefaults().at("KestrunAutoStartSwitch"), 1);
}

TEST(OwnModuleVersion, TheBuildsVersionOrTheMachineLayersAnswer) {
  EXPECT_EQ(GetOwnModuleVersion(), "1.0.0.0");
  class Versioned : public MachineServices {
    std::string OwnModuleVersion() override { return "5.1.20.300"; }
  };
  // GetOwnModuleVersion now returns the override's answer; the override is cleared at the end with
  // nullptr.
  SetMachineServicesForTesting(std::make_shared<Versioned>());
  EXPECT_EQ(GetOwnModuleVersion(), "5.1.20.300");
  SetMachineServicesForTesting(nullptr);
}

}  // namespace
}  // namespace app
