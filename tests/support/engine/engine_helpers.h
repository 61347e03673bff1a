// Helpers the engine's tests share.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"

namespace engine::testing {

// The whole log so far; closes the log, so it is read once, at the end of a test.
inline std::string ReadLog() {
  base::Logger::Instance().Close();
  std::ifstream in(platform::HostPath(base::Logger::Instance().path()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the log again, empty: the tests of a program share one log file, and ReadLog then gives
// only what the calling test logged.
inline void StartFreshLog() {
  base::Logger& log = base::Logger::Instance();
  log.Open("kestrun_install");
  log.Close();
  platform::RemoveFile(log.path());
  log.Open("kestrun_install");
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The session's Windows user, whom de-elevated fake stores run as; set before the packet layer
// starts.
inline void UseSessionUser() {
  platform::MachineProfile profile;
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
}

// The store as an installed store leaves it: its version under both keys in both hives and its two programs (empty
// files) in that version's folder.
inline void LeaveStoreInstalled() {
  const app::MultiInst& inst = app::MultiInst::Instance();
  for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
    ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(1), L"Version", L"3.1.0.0"));
    ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(0), L"Version", L"3.1.0.0"));
  }
  const std::wstring folder = inst.GetVersionFolder(1, true);
  ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\KestrunStore.exe", ""));
  ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\Kestrun.exe", ""));
}

}  // namespace engine::testing
