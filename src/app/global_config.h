// The process-wide configuration of the installer: the install configuration as the appended
// block, a saved continue-install task, the "from-source" option and the command line make it, the
// default folders and disk list, and the run-time values the install task, the window and the
// reporter leave for each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_sources.h"
#include "app/install_config.h"
#include "app/install_folders.h"
#include "app/machine_services.h"
#include "app/option_parser.h"

namespace app {

inline constexpr std::uint64_t kDefaultDiskSpaceRequired = 21474836480ULL;  // 20 GiB

struct CarouselImage {
  bool ready = false;
  std::string url;
  std::wstring local_path;
};

// Fields shared between the install task, the window and the reporter threads are atomics or are
// reached through accessors that copy under the configuration's mutex: the install configuration,
// the folders, the disk list and the carousel images. The plain members are set during start-up
// (Init and the calls it makes), before any other thread runs, and only read after it.
class GlobalConfig {
 public:
  // Registers the options and parses the arguments (program path first).
  explicit GlobalConfig(const std::vector<std::wstring>& args);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  bool Init();
  bool InitInstallConfig();
  void ReadInstallConfig();
  void ApplyInstallConfig(const InstallConfig& config);
  void InitDefaultDirectory();
  void ParseCmd();
  void ApplyPseudoProtocol();
  void RefreshDiskList();

  // A copy of the install configuration held now.
  InstallConfig GetInstallConfig() const;
  // Runs `change` on the held install configuration under the mutex.
  template <class F>
  void UpdateInstallConfig(F&& change) {
    std::lock_guard lock(mutex_);
    change(install_config_);
  }
  // The fields of the install configuration the window changes while the install task reads them.
  std::optional<std::string> GetDisplayName() const;
  void SetDisplayName(std::optional<std::string> name);
  std::optional<std::int32_t> GetAppType() const;
  void SetAppType(std::optional<std::int32_t> type);
  std::optional<std::int32_t> GetCreateDesktopLink() const;
  void SetCreateDesktopLink(std::optional<std::int32_t> create);
  std::optional<std::int32_t> GetCreateStartMenuLink() const;
  void SetCreateStartMenuLink(std::optional<std::int32_t> create);

  std::wstring GetDownloadDirectory() const;
  void SetDownloadDirectoryForTesting(std::wstring folder);
  std::wstring GetInstallDirectory() const;
  void SetInstallDirectoryForTesting(std::wstring folder);
  std::wstring GetDataDirectory() const;
  void SetDataDirectoryForTesting(std::wstring folder);
  // The install, data and download folders at once, as FoldersOf derives them; those of the default
  // install folder instead when this run may not install there (AllowedInstallFolders).
  void SetInstallFolders(InstallFolders wanted);
  std::wstring GetDefaultDiskRoot() const;
  std::vector<DiskInfo> GetDiskInfoList() const;
  std::string GetAppInfoReply() const;
  std::vector<CarouselImage> GetCarouselImages() const;
  // Marks the image at `index` downloaded to `local_path`; false for an index out of range.
  bool SetCarouselImageReady(std::size_t index, std::wstring local_path);

  std::string GetExperimentId() const;
  void SetExperimentId(std::string id);
  std::optional<std::string> GetMainVersion() const;
  void SetMainVersion(std::optional<std::string> version);
  std::string GetErrorMessage() const;
  std::string GetErrorMessage1() const;
  std::string GetErrorMessage2() const;
  void SetErrorMessages(std::string message, std::string message_1, std::string message_2);
  // Why the run failed with `code`, in the words of its last line; set where the failure is found.
  // Empty for any other code than the one it was set with.
  void SetFailureCause(std::int32_t code, std::string cause);
  std::string GetFailureCause(std::int32_t code) const;
  std::string GetCurrentComponent() const;
  void SetCurrentComponent(std::string component);

  std::int32_t ctrl_flags = 0;
  std::int32_t continue_count = 0;
  std::int32_t from = 0;
  OptionParser options;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  std::uint64_t parent_installer_window_handle = 0;
  std::optional<std::int32_t> window_top;
  std::optional<std::int32_t> window_left;
  std::atomic<std::int32_t> error_code{0};
  std::atomic<std::int32_t> detail_code_0{0};
  std::atomic<std::int32_t> detail_code_1{0};
  std::atomic<std::int32_t> detail_code_2{0};
  std::atomic<std::int32_t> detail_code_3{0};
  std::atomic<std::uint64_t> disk_space_required{kDefaultDiskSpaceRequired};
  std::atomic<bool> authorized{false};
  std::atomic<bool> desktop_link_toggled{false};
  std::string sdk_product;
  std::int32_t install_ui = 0;
  std::int32_t engine_type = 0;
  std::int32_t install_action = 0;
  std::string install_json;
  std::string merged_install_json;
  std::string pseudo_protocol_dir;
  std::int32_t disk_strategy = -1;
  std::atomic<std::int64_t> install_duration{0};    // 100-ns units
  std::atomic<std::int64_t> install_start_time{0};  // system clock, 100-ns units
  std::string window_config;
  bool app_handed_over = false;
  // Why the install configuration the copy carries could not be used ("the install configuration is
  // unusable (compare magic failed.): this copy is not sealed; ..."), for the run's end line; empty
  // when it was. Set at start-up, before another thread reads it.
  std::string unusable_config_notice;

  // Where the application information and the continue-install task come from.
  std::shared_ptr<AppInfoSource> app_info_source = std::make_shared<AppInfoSource>();
  std::shared_ptr<ContinueInstallTaskStore> continue_task_store = std::make_shared<ContinueInstallTaskStore>();

 private:
  mutable std::mutex mutex_;
  InstallConfig install_config_;
  std::wstring download_directory_;
  std::wstring install_directory_;
  std::wstring data_directory_;
  std::wstring default_disk_root_;
  std::vector<DiskInfo> disk_info_list_;
  std::string app_info_reply_;
  std::vector<CarouselImage> carousel_images_;
  std::string experiment_id_;
  std::string error_message_;
  std::string error_message_1_;
  std::string error_message_2_;
  std::int32_t failure_code_ = 0;
  std::string failure_cause_;
  std::string current_component_;
};

// The one process-wide configuration, built from the process's own arguments before main.
GlobalConfig& GetGlobalConfig();

// The key=value pairs of a URL (the whole text, split at '?' and '&'; a segment splits at its last
// '='); taken as they stand, a later key replacing an earlier one.
std::map<std::string, std::string> ParseUrlQuery(std::string_view url);

}  // namespace app
