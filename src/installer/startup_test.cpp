/*
 * Checks the start-up choices that depend on state alone: the sink a run gets, the work object it
 * builds, the store client type, and that a missing skin resource leaves no archive set.
 */
#include "installer/startup.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/resource_zip.h"
#include "platform/resources.h"

namespace installer {
namespace {

TEST(StartupChoices, SinkWorkObjectAndClientType) {
  struct SinkCase {
    std::int32_t install_mode;
    bool installed_not_fully;
    SinkKind sink;
  };
  // Silent only for install mode 2 with no partly installed store; a partly installed store brings
  // the window back.
  for (const SinkCase c : {SinkCase{2, false, SinkKind::kSilent}, SinkCase{2, true, SinkKind::kWindow},
                           SinkCase{0, false, SinkKind::kWindow}, SinkCase{1, false, SinkKind::kWindow}}) {
    EXPECT_EQ(ChooseSink(c.install_mode, c.installed_not_fully), c.sink) << c.install_mode;
  }
  struct WorkCase {
    bool installed, fully;
    std::int32_t ctrl_flags;
    WorkKind kind;
    std::string line;
  };
  // An uninstalled store always installs, even with flag bit 2; an installed one reinstalls unless
  // fully installed or bit 2 is set (2 and 3).
  const WorkCase work_cases[] = {
      {false, false, 0, WorkKind::kInstall, "not install lmr"},
      {false, false, 2, WorkKind::kInstall, "not install lmr"},
      {true, true, 0, WorkKind::kNone, "already install fully lmr. no actual install"},
      {true, false, 2, WorkKind::kNone, "alreay install engine. target is engine. no actual install"},
      {true, false, 3, WorkKind::kNone, "alreay install engine. target is engine. no actual install"},
      {true, false, 1, WorkKind::kReinstall, "reinstall"},
  };
  for (const WorkCase& c : work_cases) {
    const WorkChoice choice = ChooseWork(c.installed, c.fully, c.ctrl_flags);
    EXPECT_EQ(choice.kind, c.kind) << c.line;
    EXPECT_EQ(choice.log_line, c.line);
  }
  // Only the download-only action 1 gets 10011.
  EXPECT_EQ(IpcClientType(1), 10011);
  EXPECT_EQ(IpcClientType(0), 10008);
  EXPECT_EQ(IpcClientType(2), 10008);

}

TEST(StartupSkin, AProgramWithoutTheSkinResourceStartsWithoutSkin) {
  // The test binary carries no skin resource, so none can be set.
  ASSERT_FALSE(platform::FindResource(L"ZIPRES", 102));
  LoadSkin();
  EXPECT_EQ(platform::GetResourceZip(), nullptr);
}

}  // namespace
}  // namespace installer
