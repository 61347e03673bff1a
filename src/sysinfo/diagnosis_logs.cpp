/*
 * Copies the product's log files into the diagnosis work folder under labels. Each Collect
 * function picks its sources (version folders, component folders, the temporary folder, fixed
 * paths) and hands them to CopyLogs. CopyLogs takes a single file directly or walks a folder,
 * passing each path to CopyIfLogFile. That function filters by name and copies the file into the
 * work folder as label plus file name, keeping any copy already there. So the order in which the
 * collectors run decides which of two same-named copies survives.
 */
#include "sysinfo/diagnosis_logs.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "app/install_folders.h"
#include "app/multi_inst.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "sysinfo/version_folder.h"

namespace sysinfo {
namespace {

// Calls `visit` with each version folder directly in the product folder and its name.
template <class Visit>
void ForEachVersionFolder(std::wstring_view product_folder, Visit&& visit) {
  for (const auto& name : platform::ListDirectory(product_folder)) {
    const std::wstring folder = platform::PathJoin(product_folder, name);
    // The name is checked in UTF-8 and must also be a real directory, so a file with a
    // version-like name is skipped.
    if (IsVersionFolderName(base::WideToUtf8(name)) && platform::IsDirectory(folder)) visit(folder, name);
  }
}

// label_format is a pattern whose placeholder receives the version folder's name, as in
// "[kestrun-{}]".
void CollectVersionLogs(std::wstring_view product_folder, std::wstring_view label_format, std::wstring_view work_folder) {
  ForEachVersionFolder(product_folder, [&](const std::wstring& folder, const std::wstring& name) {
    const std::wstring logs = platform::PathJoin(folder, L"logs");
    // Version folders without a "logs" entry add nothing.
    if (platform::PathExists(logs)) CopyLogs(fmt::format(fmt::runtime(label_format), name), logs, work_folder);
  });
}

// Regular files directly in the folder whose names pass `wanted`.
template <class Wanted>
void CopyListedFiles(std::wstring_view folder, std::wstring_view label, std::wstring_view work_folder, Wanted&& wanted) {
  // Only one level is listed here, unlike the recursive walk of CopyLogs.
  for (const auto& name : platform::ListDirectory(folder)) {
    const std::wstring path = platform::PathJoin(folder, name);
    if (platform::IsRegularFile(path) && wanted(name)) CopyLogs(label, path, work_folder);
  }
}

}  // namespace

bool IsLogFileName(std::string_view name) {
  // Case counts, so "app.LOG" is not taken. Prefix matches ignore the extension, so "tombstone_01"
  // is taken.
  return name.ends_with(".log") || name.ends_with(".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone") || name.starts_with("context_menu");
}

void CopyIfLogFile(const CopyContext& context, std::wstring_view path) {
  const std::wstring name = platform::PathFileName(path);
  // The name filter also applies to single-file sources and to every file a walk meets.
  if (!IsLogFileName(base::WideToUtf8(name))) return;
  // Refuses a link and anything but a regular file, and keeps a copy already made under the name.
  platform::CopyFileTo(path, platform::PathJoin(context.work_folder, context.label + name), false);
}

void CopyLogs(std::wstring_view label, std::wstring_view source, std::wstring_view work_folder) {
  if (!platform::PathExists(source)) return;
  const CopyContext context{std::wstring(work_folder), std::wstring(label)};
  if (platform::IsRegularFile(source)) {
    CopyIfLogFile(context, source);
    return;
  }
  // The folder flag is ignored: folders reach CopyIfLogFile too, and only regular files are
  // copied.
  platform::WalkDirectoryTree(source, [&](const std::wstring& path, bool) { CopyIfLogFile(context, path); });
}

void CollectComponentSetupLogs(std::wstring_view work_folder) {
  const std::wstring components = app::ComponentDirectoryIn(app::MultiInst::Instance().GetDataRoot());
  platform::WalkDirectoryTree(components, [&](const std::wstring& path, bool is_folder) {
    // Every folder met by the walk, at any depth, is labelled by its own name, and its "logs"
    // subfolder is copied.
    if (!is_folder) return;
    CopyLogs(fmt::format(L"[setup-{}]", platform::PathFileName(path)), platform::PathJoin(path, L"logs"), work_folder);
  });
}

void CollectProductVersionLogs(std::wstring_view product_folder, std::wstring_view work_folder) {
  CollectVersionLogs(product_folder, L"[kestrun-{}]", work_folder);
}

void CollectAssistantVersionLogs(std::wstring_view work_folder) {
  CollectVersionLogs(app::MultiInst::Instance().GetInstallFolder(201, true), L"[pelvo-{}]", work_folder);
}

void CollectRenderLogs(std::wstring_view product_folder, std::wstring_view work_folder) {
  ForEachVersionFolder(product_folder, [&](const std::wstring& folder, const std::wstring& name) {
    const std::wstring label = fmt::format(L"[zeth-{}]", name);
    CopyLogs(label, platform::PathJoin(folder, L"render"), work_folder);
    // Both prefixes are matched case-sensitively on the ANSI name; these names also pass
    // IsLogFileName because they end in ".log".
    CopyListedFiles(folder, label, work_folder, [](const std::wstring& file) {
      const std::string ansi = base::WideToAnsi(file);
      return (ansi.starts_with("zeth") || ansi.starts_with("kestrun_drv")) && ansi.ends_with(".log");
    });
  });
  // Only "logcatd" files of the data app folder, at its top level.
  CopyListedFiles(app::MultiInst::Instance().GetDataAppFolder(), L"[zeth_android]", work_folder,
                  [](const std::wstring& file) { return file.starts_with(L"logcatd"); });
}

void CollectTempLogs(std::wstring_view work_folder) {
  // Several entries share a label, but their file names differ, so their copies do not collide.
  static constexpr std::array<std::pair<std::wstring_view, std::wstring_view>, 19> kTempLogs{{
      {L"uninstall.log", L"[temp-uninstall]"},
      {L"launcher.log", L"[temp-launcher]"},
      {L"kestrun_install.log", L"[temp-install]"},
      {L"KestrunStore_dxdiag.log", L"[temp-dxdiag]"},
      {L"PC_LMR_SDK.log", L"[temp-PC_LMR_SDK]"},
      {L"KestrunVfs.exe.log", L"[temp-vfs]"},
      {L"context_menu_ext.dll.log", L"[temp-win10menu]"},
      {L"DAruvContextMenu.dll.log", L"[temp-win11menu]"},
      {L"silent_process.log", L"[temp-silent_process]"},
      {L"CEF_Kestrun.log", L"[temp-cef]"},
      {L"CEF_KestrunStore.log", L"[temp-cef]"},
      {L"CEF_KestrunAiAssistant.log", L"[temp-cef]"},
      {L"KestrunAiAssistant.log", L"[temp-aiassistant]"},
      {L"KestrunAiAssistant.bak.log", L"[temp-aiassistant]"},
      {L"KestrunAiDocSeeker.log", L"[temp-aiassistant]"},
      {L"KestrunAiDocSeeker.bak.log", L"[temp-aiassistant]"},
      {L"knowledgebase.log", L"[temp-knowledgebase]"},
      {L"remote_opengl_server.log", L"[temp-remote_opengl]"},
      {L"AppletSdkAdapter.log", L"[temp-AppletSdkAdapter]"},
  }};
  const std::wstring temp = app::GetTempSubfolder(app::TempFolderId::kRoot);
  // Files that are absent are skipped quietly by CopyLogs.
  for (const auto& [file, label] : kTempLogs) CopyLogs(label, platform::PathJoin(temp, file), work_folder);
}

void CollectFixedLogsBeforeTemp(std::wstring_view work_folder) {
  const auto& inst = app::MultiInst::Instance();
  CopyLogs(L"[kobux]", platform::PathJoin(inst.GetVersionFolder(2, false), L"logs"), work_folder);
  CopyLogs(L"[image]", platform::PathJoin(inst.GetInstallFolder(3, false), L"logs"), work_folder);
  CopyLogs(L"[zeth]", platform::PathJoin(inst.GetDataAppFolder(), L"logs"), work_folder);
}

void CollectFixedLogsAfterTemp(std::wstring_view work_folder) {
  const auto& inst = app::MultiInst::Instance();
  const std::wstring user_temp = platform::GetTempPath();
  CopyLogs(L"[render]", platform::PathJoin(user_temp, L"AndroidEmulator"), work_folder);
  CopyLogs(L"[tmpf]", platform::PathJoin(platform::PathJoin(inst.GetDataRoot(), L"tmpf_data"), L"log"), work_folder);
  CopyLogs(L"[cloud_sdk]", platform::PathJoin(user_temp, L"cloudsdk"), work_folder);
  // The whole context-menu folder is walked, and only its log-named files are taken.
  CopyLogs(L"[context_menu]", inst.GetUserDataFolder(app::UserDataFolderId::kContextMenu, true), work_folder);
}

}  // namespace sysinfo
