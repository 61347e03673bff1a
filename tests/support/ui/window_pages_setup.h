// The installer window's pages and resources under test: the embedded skins on the headless
// backend with the fake clock, a recording reporter, the devserver as the maker's server (HTTPS,
// its static files the pictures), a fixed disk list and helpers to plant a store.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_config.h"
#include "app/machine_services.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resource_zip.h"
#include "sandbox_env.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tests/support/ui/sink_setup.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
#include "ui/installer/install_window.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::installer::testing {

namespace fs = std::filesystem;

inline constexpr const wchar_t* kMain = L"kestrun_install";
inline constexpr const wchar_t* kInstallerExe = L"C:\\Downloads\\KestrunInstaller.exe";

// Seals the installer copy with a carousel and reads its configuration into the process's.
inline void LoadCarouselConfig(const std::string& app_id, const std::vector<std::string>& urls) {
  const nlohmann::json block = {{"channel_id", 2101}, {"app_id", app_id}, {"carousel_image_url", urls}};
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(kInstallerExe)));
  ASSERT_TRUE(platform::WriteFileBytes(kInstallerExe, "MZ program" + app::BuildAppendedBlock(block.dump())));
  ASSERT_TRUE(app::GetGlobalConfig().InitInstallConfig());
  ASSERT_EQ(app::GetGlobalConfig().GetCarouselImages().size(), urls.size());
}

// The window with the state its pages keep readable.
class PagesWindow : public InstallWindow {
 public:
  bool stopped() const { return stop_.load(); }
  void SetSpaceSufficient(bool sufficient) { space_sufficient_ = sufficient; }
  bool current_card_legacy() const { return current_card_legacy_; }
};

// A machine with the disks the test names, run from a sealed installer copy.
class FixedDisks : public app::MachineServices {
 public:
  std::wstring OwnModulePath() override { return kInstallerExe; }
  std::vector<app::DiskInfo> EnumerateDisks(std::uint64_t) override { return disks; }
  std::vector<app::DiskInfo> SortDiskList(std::vector<app::DiskInfo> list) override { return list; }
  std::vector<app::DiskInfo> disks;
};

class WindowPagesTest : public SinkTestBase {
 protected:
  void SetUp() override {
    ui::toolkit::testing::UseEmbeddedSkinsHeadless();
    base::Logger::Instance().Open("window_pages_tests");
    SinkTestBase::SetUp();
    machine_ = std::make_shared<FixedDisks>();
    app::SetMachineServicesForTesting(machine_);
    ASSERT_TRUE(server_.ok());
    devserver::MountApiEndpoints(server_, files_, {});
    ServePicture("img/downloader_logo.png");
    testsupport::UseSettings(
        {{"installer_ui", {{"space_gated_app_ids", {"com.corvane.gated", "com.corvane.gated.companion"}}}},
         {"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                  {"production_host", "127.0.0.1:" + std::to_string(server_.port())},
                  {"test_host", "127.0.0.1:" + std::to_string(server_.port())}}}});
    config().ctrl_flags = 0;
    config().continue_count = 0;
    config().use_outer_resource = false;
    config().app_handed_over = false;
    config().disk_space_required = 0;
    config().SetInstallDirectoryForTesting(L"C:\\Program Files\\Corvane\\Kestrun");
    config().UpdateInstallConfig([](app::InstallConfig& c) {
      c.install_mode = 0;
      c.source_trace = "";
    });
  }
  void TearDown() override {
    SinkTestBase::TearDown();
    app::SetMachineServicesForTesting(nullptr);
  }

  // A picture of the skin archive served at `path` of the devserver.
  void ServePicture(const std::string& path) {
    const auto bytes = platform::GetResourceZip()->ReadItem("img/sdk_lmr.png");
    ASSERT_TRUE(bytes);
    ServeBytes(path, std::string(bytes->begin(), bytes->end()));
  }
  void ServeBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories((files_ / path).parent_path());
    std::ofstream(files_ / path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A store of that version; without its UI library it is installed but not fully.
  static void PlantStore(const wchar_t* version, bool fully) {
    const app::MultiInst& inst = app::MultiInst::Instance();
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(1), L"Version", version));
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(0), L"Version", version));
    }
    const std::wstring folder = inst.GetVersionFolder(1, true);
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\Kestrun.exe", ""));
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\KestrunStore.exe", ""));
    if (fully) {
      ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\store_ui_dll.dll", ""));
    }
  }

  std::shared_ptr<PagesWindow> MakeWindow() {
    auto window = engine::MakeInstallNotify<PagesWindow>();
    EXPECT_TRUE(window->Create(0, L"t", 0x86C80000, 0));
    return window;
  }

  // The reported events of that name for that card and element.
  std::vector<net::testing::RecordingEventReporter::Event> Events(const std::string& name, const std::string& card,
                                         const std::string& element) const {
    std::vector<net::testing::RecordingEventReporter::Event> found;
    for (const auto& event : reporter_->Events()) {
      if (event.name == name && event.params.count("card_id") && event.params.at("card_id") == card &&
          event.params.at("element_id") == element) {
        found.push_back(event);
      }
    }
    return found;
  }
  int ClientHeight(const PagesWindow& window) const { return window.GetClientRect().Height(); }

  ui::toolkit::testing::Driver driver;
  std::shared_ptr<FixedDisks> machine_;
  fs::path files_ = testsupport::MakeTempDir("files");
  devserver::DevServer server_{devserver::Options{.root = files_, .tls = true}};
};

}  // namespace ui::installer::testing
