/*
 * Checks ShowToast against a private session bus. With a notification server running, each call
 * becomes one notification under the installer's app name. With no bus, or a bus lacking a server,
 * InitDesktopNotifications reports false and ShowToast still returns.
 */
#include "ui/toast/toast.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/toast.h"
#include "sandbox_env.h"
#include "session_bus.h"

namespace system_toast {
namespace {

// Each test runs in a process of its own, so each sees the once-only set-up fresh.
TEST(Toast, ShowsTwoLinesUnderTheInstallerName) {
  testsupport::SessionBus bus;
  bus.Use();
  ASSERT_TRUE(bus.StartNotificationServer(KESTRUN_NOTIFICATION_SERVER));
  ShowToast(L"CorvaneLumora开始下载", L"CorvaneLumora将为您在电脑上启动手机软件，请稍候");
  // The empty body must not drop this notification: two calls must give two lines.
  ShowToast(L"second", L"");
  const auto lines = bus.Notifications();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (nlohmann::json{{"app", "CorvaneLumora安装器"},
                                      {"summary", "CorvaneLumora开始下载"},
                                      {"body", "CorvaneLumora将为您在电脑上启动手机软件，请稍候"}}));
  EXPECT_EQ(lines[1]["summary"], "second");
}

TEST(Toast, WithoutABusNothingIsShownAndTheCallReturns) {
  const auto dir = testsupport::MakeTempDir("nobus");
  // Points the session bus at a socket path in a fresh folder where nothing listens, so connecting
  // fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  EXPECT_FALSE(platform::InitDesktopNotifications(L"probe"));
  ShowToast(L"title", L"text");
  // A repeated call after that failure must also return; returning is the whole check.
  ShowToast(L"title", L"text");
}

TEST(Toast, ABusWithoutANotificationServerCountsAsNone) {
  testsupport::SessionBus bus;
  ASSERT_TRUE(bus.Started());
  bus.Use();
  EXPECT_FALSE(platform::InitDesktopNotifications(L"probe"));
  ShowToast(L"title", L"text");
}

}  // namespace
}  // namespace system_toast
