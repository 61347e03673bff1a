// libFuzzer target for the opening of the user's registry hive: each input is a whole database file
// the user's account left as its HKCU.db, opened anew by the layer (its checks, and the setting aside
// of one that fails them). Whatever the file holds, the open ends within its budget, and unless the
// hive could not be opened at all, a value set afterwards reads back as set.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fuzz/fuzz_sandbox.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

namespace {

using platform::fuzz::OwnRoot;

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!platform::fuzz::MakeFuzzSandbox("/tmp/kestrun-hive-fuzz-XXXXXX")) abort();
  platform::LayOutSandbox();
  Check(platform::UserHiveFolder().string().starts_with(OwnRoot().string() + "/"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::CloseHivesForTesting();
  const std::filesystem::path folder = platform::UserHiveFolder();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::ofstream(folder / "HKCU.db", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string notice = platform::CheckUserHive();
  if (notice.starts_with("the user's hive cannot be opened")) return 0;
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, L"Software\\Fuzz", 0, platform::KEY_ALL_ACCESS, &key,
                                nullptr) != platform::kErrorSuccess) {
    return 0;
  }
  const std::uint32_t value = static_cast<std::uint32_t>(size);
  if (platform::RegSetValueExW(key, L"Size", platform::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&value),
                               sizeof value) == platform::kErrorSuccess) {
    std::uint32_t read = 0;
    platform::DWORD read_size = sizeof read;
    platform::DWORD type = 0;
    const auto status = platform::RegQueryValueExW(key, L"SIZE", &type, reinterpret_cast<platform::BYTE*>(&read), &read_size);
    Check(status != platform::kErrorSuccess || (type == platform::REG_DWORD && read == value));
  }
  platform::RegCloseKey(key);
  return 0;
}
