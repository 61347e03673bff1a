// Copies of the log files the product's programs leave on the machine, for the diagnosis bundle:
// each lands directly in the bundle's work folder as <label><file name> ("[temp-install]
// kestrun_install.log"), so the bundle stays flat and every file tells where it came from. Only
// regular files are copied, never through a link: a link named "x.log" in a folder the user can
// write would otherwise put any file the elevated installer can read into the upload. Missing
// sources and copy errors are ignored; nothing here logs.
#pragma once

#include <string>
#include <string_view>

namespace sysinfo {

// Where a walk's copies go.
struct CopyContext {
  std::wstring work_folder;
  std::wstring label;
};

// ".log" or ".xlog" at the end, or "logcatd", "tombstone" or "context_menu" at the start; case counts.
bool IsLogFileName(std::string_view utf8_name);

// Copies the file when its name is a log file's; an existing copy of that name is kept.
void CopyIfLogFile(const CopyContext& context, std::wstring_view path);
// One file, or every log file at any depth below a folder. A walk that cannot go on ends there.
void CopyLogs(std::wstring_view label, std::wstring_view source, std::wstring_view work_folder);

// The "logs" of every folder below the data root's "Component", as "[setup-<folder>]".
void CollectComponentSetupLogs(std::wstring_view work_folder);
// The "logs" of every version folder of the product folder, as "[kestrun-<version>]".
void CollectProductVersionLogs(std::wstring_view product_folder, std::wstring_view work_folder);
// The same for the assistant's folder (kind 201), as "[pelvo-<version>]".
void CollectAssistantVersionLogs(std::wstring_view work_folder);
// Per version folder of the product folder its "render" logs and its "zeth*.log" and
// "kestrun_drv*.log" files, as "[zeth-<version>]"; then the data root's "app\logcatd*" files.
void CollectRenderLogs(std::wstring_view product_folder, std::wstring_view work_folder);
// The listed logs of the installer's temporary folder, each under its own label.
void CollectTempLogs(std::wstring_view work_folder);
// The fixed sources before the temporary folder's logs ("[kobux]", "[image]", "[zeth]") and after
// them ("[render]", "[tmpf]", "[cloud_sdk]", "[context_menu]").
void CollectFixedLogsBeforeTemp(std::wstring_view work_folder);
void CollectFixedLogsAfterTemp(std::wstring_view work_folder);

}  // namespace sysinfo
