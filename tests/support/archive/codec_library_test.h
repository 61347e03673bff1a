// The real codec library loaded for an archive test, with a fresh folder of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/bit7z.h"
#include "platform/paths.h"
#include "sandbox_env.h"

namespace archive::testing {

inline constexpr const char* kCodecLibrary = "/usr/lib/p7zip/7z.so";

inline std::wstring Win(const std::filesystem::path& path) { return platform::WindowsPathOf(path); }

class CodecLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testsupport::MakeTempDir("archive");
    library_ = std::make_unique<bit7z::Bit7zLibrary>(Win(kCodecLibrary));
  }

  std::filesystem::path work_;
  std::unique_ptr<bit7z::Bit7zLibrary> library_;
};

}  // namespace archive::testing
