// The installer's turning points for the store's SDK process, and the uninstaller a cancelled new
// install starts.
#include <atomic>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "engine/core/install_notify.h"
#include "ipc/ipc_context.h"
#include "machine/command_line.h"
#include "machine/process_util.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace engine {

void to_json(nlohmann::json& j, const InstallerState& state) {
  j = nlohmann::json{{"state", state.state}, {"product_id", state.product_id}};
  // Without a window handle the "hwnd" key is left out instead of being written as null.
  if (state.hwnd) j["hwnd"] = *state.hwnd;
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<std::int32_t> hwnd) {
  base::Log("send state:{}", state);
  const InstallerState record{state, product_id, hwnd};
  // The data is a JSON string holding the object's text.
  const auto packet = ipc::IpcPacket::IpcPacketFromSelf(ipc::kDevevEza, ipc::kMsgInstallerState,
                                                        nlohmann::json(nlohmann::json(record).dump()), true);
  // The same packet goes out once with Send's second argument true and once with it false; each
  // failure is logged separately, and neither stops the other.
  if (!ipc::Send(packet, true)) base::Log("send ipc to pclmrsdk failed. is uac mode:true");
  if (!ipc::Send(packet, false)) base::Log("send ipc to pclmrsdk uac failed.is uac mode:false");
}

namespace {
// Set by NoteInstallMade once this run has made an install; atomic because setting and reading may
// happen on different threads.
std::atomic<bool> g_install_made{false};
}  // namespace

void NoteInstallMade() { g_install_made = true; }

void Uninstall() {
  // Uninstalls only an install this run made, and not one where an earlier install existed, so
  // cancelling never removes what was there before.
  if (!g_install_made || app::HadEarlierInstall()) {
    base::Log("uninstall skipped: the install here is not this run's");
    return;
  }
  const std::wstring command_line = machine::BuildCommandLine({{"cancel-install", "1"}, {"force-uninstall", "1"}});
  const std::wstring folder = app::MultiInst::Instance().GetInstallFolder(1, false);
  const std::wstring uninstaller = platform::PathJoin(folder, L"Uninstall.exe");
  // A missing uninstaller is logged and the cancel ends without one.
  if (!platform::PathExists(uninstaller)) {
    base::Log("uninstaller not exist.");
    return;
  }
  machine::ShellExecuteAndWait(uninstaller, command_line, false, folder, machine::kSwShowNormal, 0);
}

}  // namespace engine
