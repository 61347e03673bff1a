/*
 * Builds the CardText of each installer message box from fixed UTF-16 texts, some filled in with
 * the caller's name, drive letters, error code or message. ShowCard hands a built card to
 * TinyMessageBox along with the feedback group. IsAdviceCard recognises cards by the ids these
 * builders set, so an id and its check must stay in step.
 */
#include "ui/installer/cards.h"

#include <fmt/xchar.h>

#include "base/text.h"
#include "ui/installer/message_box.h"

namespace ui::installer {

CardText QuitInstallCard(std::wstring_view name) {
  // The name is placed straight into the question, so an empty name leaves only the fixed wording.
  return {"quit_install_card", L"退出安装", fmt::format(L"确定要退出安装{}程序吗？", name), L"退出", L"取消"};
}

CardText CheckEnvCancelCard() { return {"check_env_cancel_card", L"已为你取消安装", L"期待您再次回来", L"完成", L""}; }

CardText ExistingInstallCard(std::string_view sdk_product) {
  // Only the exact product "Wendrix" gets the engine-running wording; any other value, empty
  // included, gets the generic one.
  if (sdk_product == "Wendrix") {
    return {"existing_install_card", L"提示", L"检测到Lumora引擎已在运行中，请稍候", L"确认", L""};
  }
  return {"existing_install_card", L"下载提示", L"检测到有另一安装进程运行中。", L"确认", L""};
}

CardText InstallFailedCard(std::wstring_view window_title) {
  return {"install_failed_card", fmt::format(L"{}安装失败", window_title), L"请重新安装", L"取消安装", L""};
}

CardText InstallAppFailedCard(std::wstring_view window_title, std::int32_t error_code) {
  // The error code is printed in decimal; for example, -5 reads "错误码-5".
  return {"install_app_failed_card", fmt::format(L"{}安装失败", window_title),
          fmt::format(L"请重新安装，错误码{}", error_code), L"取消安装", L""};
}

CardText LiteVersionRefuseCard() {
  return {"lite_version_refuse_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", L"取消安装", L""};
}

CardText CheckEnvFailedCard(std::string_view message) {
  // A non-empty message from the check becomes the title after conversion from UTF-8 to UTF-16;
  // the content stays the standard one.
  return {"check_env_failed_card", message.empty() ? std::wstring(L"环境检测不支持") : base::Utf8ToWide(message),
          L"当前设备无法运行软件，期待您再次回来", L"取消安装", L""};
}

CardText RemoveableTipCard(wchar_t drive) {
  // The drive letter fills the placeholder, so L'E' names drive E.
  return {"removeable_tip_card", L"安装建议",
          fmt::format(L"该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                      drive),
          L"确定", L""};
}

// The id is "install_folder_tip_card", which is the id IsAdviceCard tests for.
CardText InstallFolderRefusedCard() {
  return {"install_folder_tip_card", L"安装建议",
          L"该目录可被其他用户修改，安装在此可能导致程序被篡改，请选择其他目录（如 C:\\Program Files）", L"确定", L""};
}

CardText InstallSsdTipCard(wchar_t drive, wchar_t ssd_drive) {
  // The first placeholder takes the picked drive and the second the suggested solid-state drive,
  // in that order.
  return {"install_ssd_tip_card", L"安装建议",
          fmt::format(L"该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验",
                      drive, ssd_drive),
          L"确定", L""};
}

bool IsAdviceCard(std::string_view card_id) {
  // Compares the exact ids that RemoveableTipCard, InstallFolderRefusedCard and InstallSsdTipCard
  // set, so a new advice card needs its id added here.
  return card_id == "removeable_tip_card" || card_id == "install_folder_tip_card" || card_id == "install_ssd_tip_card";
}

int ShowCard(ui::toolkit::HWND parent, const CardText& card, std::string_view source_card, const net::KWGroupCfg& group) {
  // Passes the card's fields in the order TinyMessageBox takes them, with the source card copied
  // into a std::string; the code returned is TinyMessageBox's own.
  return TinyMessageBox::ShowMessageBox(parent, card.card_id, std::string(source_card), card.title, card.content, group,
                                        card.confirm, card.cancel);
}

}  // namespace ui::installer
