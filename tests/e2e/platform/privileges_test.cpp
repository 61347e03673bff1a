/*
 * Starts the fixture program's "privileges" command in a real child process and checks its JSON
 * report on the debug privilege, the shutdown privilege and an unknown one. ChildPrivileges picks
 * the settings, or a de-elevated start when running as root, before StartProcess is called. It
 * then reads the captured output to its end, waits and parses the result. An elevated child holds
 * debug disabled until it enables it; a non-elevated one does not hold it, and both can enable
 * shutdown.
 */
#include "platform/privileges.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "sandbox_env.h"

namespace platform {
namespace {

// The fixture's "privileges" report from a real child, elevated or not.
nlohmann::json ChildPrivileges(bool elevated) {
  StartOptions options;
  options.command_line = L"\"" + WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" privileges";
  options.capture_output = true;
  if (elevated) {
    testsupport::UseSettings({{"processes", {{"elevated", true}}}});
  } else if (geteuid() == 0) {
    testsupport::UseSettings(nlohmann::json::object());
    options.de_elevated = true;  // the limited token of the same user
  } else {
    testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  }
  auto started = StartProcess(options);
  EXPECT_TRUE(started.process);
  if (!started.process) return nullptr;
  std::string out;
  char buffer[1024];
  // The output is read to its end before Wait, so a child that writes more than the pipe holds is
  // not left blocked.
  for (ssize_t n; (n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_TRUE(started.process->Wait(10000));
  // Parsing without exceptions turns bad output into a discarded value, which fails the comparison
  // instead of throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(TokenPrivileges, ElevatedProcessHoldsDebugDisabledUntilEnabled) {
  const auto report = ChildPrivileges(/*elevated=*/true);
  EXPECT_EQ(report, (nlohmann::json{{"debug_before", "disabled"},
                                    {"debug_in_scope", "enabled"},
                                    {"debug_after", "disabled"},
                                    {"adjust_debug", 0},
                                    {"adjust_shutdown", 0},
                                    {"shutdown", "enabled"},
                                    {"adjust_unknown", kErrorNoSuchPrivilege}}));
}

TEST(TokenPrivileges, NonElevatedProcessIsRefusedWhatItDoesNotHold) {
  const auto report = ChildPrivileges(/*elevated=*/false);
  EXPECT_EQ(report, (nlohmann::json{{"debug_before", "not held"},
                                    {"debug_in_scope", "not held"},
                                    {"debug_after", "not held"},
                                    {"adjust_debug", kErrorNotAllAssigned},
                                    {"adjust_shutdown", 0},
                                    {"shutdown", "enabled"},
                                    {"adjust_unknown", kErrorNoSuchPrivilege}}));
}

}  // namespace
}  // namespace platform
