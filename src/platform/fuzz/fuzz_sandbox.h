// The sandbox of a fuzz target of the layer: a fresh root of its own under /tmp, with its settings
// file there, removed when the target ends, so nothing an input makes lands elsewhere.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::fuzz {

// The root MakeFuzzSandbox made.
inline std::filesystem::path& OwnRoot() {
  static std::filesystem::path root;
  return root;
}

// Makes the root from `pattern` (a mkdtemp pattern) and points KESTRUN_ROOT and KESTRUN_SETTINGS at
// it; false when it cannot be made.
inline bool MakeFuzzSandbox(std::string pattern) {
  if (!mkdtemp(pattern.data())) return false;
  OwnRoot() = pattern;
  setenv("KESTRUN_ROOT", pattern.c_str(), 1);
  setenv("KESTRUN_SETTINGS", (OwnRoot() / "settings.json").c_str(), 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(OwnRoot(), ec);
  });
  return true;
}

}  // namespace platform::fuzz
