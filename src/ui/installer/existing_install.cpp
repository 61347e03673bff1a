#include "ui/installer/existing_install.h"

#include "base/text.h"
#include "platform/window_registry.h"
#include "ui/installer/message_box.h"

namespace installer {

void ShowExistingInstall(const ExistingInstallNotice& notice) {
  TinyMessageBox::ShowMessageBox(0, notice.card_id, notice.source_card, base::Utf8ToWide(notice.title),
                                 base::Utf8ToWide(notice.content), net::KWGroupCfg(), base::Utf8ToWide(notice.confirm),
                                 base::Utf8ToWide(notice.cancel));
  const platform::HWND other = platform::FindWindowW(base::Utf8ToWide(notice.window_class));
  if (!other) return;
  platform::ShowWindow(other, platform::kSwShowNormal);
  platform::SetForegroundWindow(other);
}

}  // namespace installer
