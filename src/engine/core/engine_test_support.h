// Helpers the engine's tests share.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"

namespace engine::testing_support {

// The whole log so far; closes the log, so it is read once, at the end of a test.
inline std::string ReadLog() {
  base::Logger::Instance().Close();
  std::ifstream in(platform::HostPath(base::Logger::Instance().path()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

}  // namespace engine::testing_support
