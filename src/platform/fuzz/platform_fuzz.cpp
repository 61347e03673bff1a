// libFuzzer target for the layer's readers of files another account or a test may have written, the
// first byte picking one: 'm' the machine profile, 'f' the firewall's JSON store, 'v' the services'
// JSON store, 's' the settings JSON, 'd' a desktop entry (a shortcut), 'l' a command line split into
// arguments. Each file reader reads its real file, written into a sandbox root of the target's own
// (a plain write, without the layer's replace and sync: the reading is under test).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

constexpr const wchar_t* kShortcut = L"C:\\fuzz\\entry.lnk";

std::filesystem::path& OwnRoot() {
  static std::filesystem::path root;
  return root;
}

void Check(bool condition) {
  if (!condition) abort();
}

void Write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out));
}

void Firewall() {
  const auto rules = platform::FirewallRules::Open();
  if (!rules) return;
  if (const auto rule = rules->Item(L"Kestrun")) {
    rule->GetApplicationName();
    rule->GetEnabled();
  }
}

void Settings() {
  platform::ReloadSettings();
  platform::PlatformSettings();
}

void Shortcut() {
  std::optional<platform::ShellLink> link;
  Check(platform::ShellLink::Create(link) == platform::S_OK && link.has_value());
  if (link->Load(kShortcut, 0) != platform::S_OK) return;
  std::wstring target;
  link->GetPath(target, 260, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kestrun-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  OwnRoot() = pattern;
  setenv("KESTRUN_ROOT", pattern, 1);
  setenv("KESTRUN_SETTINGS", (OwnRoot() / "settings.json").c_str(), 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(OwnRoot(), ec);
  });
  Check(platform::CreateDirectories(L"C:\\fuzz"));
  // Nothing this target writes may land outside its own root.
  Check(platform::HostPath(kShortcut).string().starts_with(OwnRoot().string() + "/"));
  Check(platform::SandboxRoot().string().starts_with(OwnRoot().string()));
  Check(platform::CoInitializeEx(nullptr, 0) >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path root = platform::SandboxRoot();
  switch (data[0]) {
    case 'm': Write(root / "machine.json", bytes), platform::LoadMachineProfile(); break;
    case 'f': Write(root / "firewall.json", bytes), Firewall(); break;
    case 'v': {
      Write(root / "services.json", bytes);
      std::uint32_t error = 0;
      platform::OpenDevice(L"\\\\.\\KestrunDevice", error);
      break;
    }
    case 's': Write(OwnRoot() / "settings.json", bytes), Settings(); break;
    case 'd': Write(platform::HostPath(kShortcut), bytes), Shortcut(); break;
    case 'l': platform::SplitCommandLine(platform::WidenUtf8(bytes)); break;
    default: break;
  }
  return 0;
}
