// The table of every message box the installer shows: card id, title, content and the two button
// texts (an empty text hides its button). Texts are the system's own, UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/api/recall.h"
#include "ui/toolkit/window.h"

namespace ui::installer {

struct CardText {
  std::string card_id;
  std::wstring title, content, confirm, cancel;
};

// `name`: the application's display name in application-install mode, else "CorvaneLumora".
CardText QuitInstallCard(std::wstring_view name);
CardText CheckEnvCancelCard();
// "Wendrix" as the SDK product changes title and content.
CardText ExistingInstallCard(std::string_view sdk_product);
// `window_title`: the window's title.
CardText InstallFailedCard(std::wstring_view window_title);
CardText InstallAppFailedCard(std::wstring_view window_title, std::int32_t error_code);
CardText LiteVersionRefuseCard();
// `message`: the failed check's own message, UTF-8; empty gives the standard title.
CardText CheckEnvFailedCard(std::string_view message);
CardText RemoveableTipCard(wchar_t drive);
// A picked folder another account can change, in an elevated run.
CardText InstallFolderRefusedCard();
CardText InstallSsdTipCard(wchar_t drive, wchar_t ssd_drive);

// The advice cards: the install goes on after them, so confirming them cancels nothing.
bool IsAdviceCard(std::string_view card_id);

// The card as a TinyMessageBox over `parent`, opened from `source_card`; its result code.
int ShowCard(ui::toolkit::HWND parent, const CardText& card, std::string_view source_card, const net::KWGroupCfg& group);

}  // namespace ui::installer
