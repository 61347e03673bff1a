#include "report/device_id.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"

namespace {

bool IsDeviceIdText(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string NewDeviceIdText() {
  std::random_device random;
  std::string text;
  for (int i = 0; i < 32; ++i) text += "0123456789abcdef"[random() % 16];
  return text;
}

// The identifier is kept in a file of the user's roaming data, which the elevated and the
// de-elevated processes of the user share. A new one is written beside it and hard-linked into
// place, which fails when another process got there first: every process then reads back the one
// identifier that won.
std::string LoadOrCreateDeviceId() {
  const std::wstring roaming = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  const std::wstring folder = platform::PathJoin(roaming, L"Corvane\\travik");
  platform::CreateDirectories(folder);
  // Made by an elevated process, the folders and the record still belong to the user.
  platform::GiveToSandboxUser(platform::HostPath(platform::PathParent(folder)));
  platform::GiveToSandboxUser(platform::HostPath(folder));
  const std::wstring path = platform::PathJoin(folder, L"device_id");
  const std::string fresh = NewDeviceIdText();
  const std::wstring candidate = path + L"." + platform::WidenUtf8(fresh);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto stored = platform::ReadFileBytes(path)) {
      if (IsDeviceIdText(*stored)) return *stored;
      platform::RemoveFile(path);  // a damaged record is replaced
    }
    if (platform::WriteFileBytes(candidate, fresh)) {
      platform::GiveToSandboxUser(platform::HostPath(candidate));
      std::error_code ec;
      std::filesystem::create_hard_link(platform::HostPath(candidate), platform::HostPath(path), ec);
      platform::RemoveFile(candidate);
    }
  }
  return fresh;
}

}  // namespace

const std::string& VwmiciOaohim::YhjqrtOzujbxRv() {
  static const std::string id = LoadOrCreateDeviceId();
  return id;
}
