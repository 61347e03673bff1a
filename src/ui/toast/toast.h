// The installer's toast: a two-line desktop notification announcing the download to a user who
// started the install from another program. Failures are only logged; the install goes on.
#pragma once

#include <string_view>

namespace system_toast {

// Once per process, from any thread: names the application "CorvaneLumora安装器" to the
// notification service; remembers whether a service answered.
void InitToastOnce();

// Shows one toast (runs InitToastOnce first); nothing but a log line when there is no service or it
// refuses.
void ShowToast(std::wstring_view title, std::wstring_view text);

}  // namespace system_toast
