// The layer's small shared tables: the machine profile, the JSON stores behind the firewall and the
// service manager, and the clipboard.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/json_store.h"
#include "platform/machine_profile.h"
#include "sandbox_env.h"

namespace platform {
namespace {

// Runs `body` in a forked child and returns its exit code.
template <class Body>
int InChildProcess(Body body) {
  // The child leaves with _exit, which returns body's result without running exit handlers.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MachineProfile, DefaultsRoundTripAndFeatureOverrides) {
  // Expects the defaults, so the sandbox must start without machine.json.
  const MachineProfile defaults = LoadMachineProfile();
  EXPECT_EQ(defaults.os_major, 10u);
  // Only the low 16 bits are compared, because the default build number carries top bits.
  EXPECT_EQ(defaults.os_build & 0xFFFF, 19045u);
  EXPECT_EQ(defaults.processor_architecture, BuildArchitecture());
  EXPECT_FALSE(defaults.wow64_native_machine);

  MachineProfile profile;
  profile.os_build = 22631;
  profile.wow64_native_machine = kMachineArm64;
  profile.processor_features = {{kPfVirtFirmwareEnabled, false}, {kPfSecondLevelAddressTranslation, true}};
  profile.installed_memory_kib = 8ull << 20;
  ASSERT_TRUE(SaveMachineProfile(profile));
  const MachineProfile loaded = LoadMachineProfile();
  // Compares as JSON, so every field, optionals and maps included, must round-trip.
  EXPECT_EQ(nlohmann::json(loaded), nlohmann::json(profile));
  // The profile's false wins over the /dev/kvm check; feature 3 is neither listed nor checked on
  // the host, so it is false.
  EXPECT_FALSE(IsProcessorFeaturePresent(kPfVirtFirmwareEnabled));
  EXPECT_TRUE(IsProcessorFeaturePresent(kPfSecondLevelAddressTranslation));
  EXPECT_FALSE(IsProcessorFeaturePresent(3));
  EXPECT_GT(TotalPhysicalMemory(), 0u);

  std::ofstream(testsupport::SandboxRoot() / "machine.json") << "[broken";
  EXPECT_EQ(nlohmann::json(LoadMachineProfile()), nlohmann::json(MachineProfile{}));
}

// Each process adds 100; a total of 200 means no update was lost between them.
TEST(JsonStore, ChangesFromTwoProcessesAreNeverLost) {
  const JsonStore store("counter.json");
  const auto add = [&store] {
    for (int i = 0; i < 100; ++i) {
      store.Update([](nlohmann::json& doc) {
        doc["n"] = doc.value("n", 0) + 1;
        return true;
      });
    }
    return 0;
  };
  const pid_t pid = fork();
  if (pid == 0) _exit(add());
  add();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(store.Read()["n"], 200);
  // An Update whose callback returns false reports false.
  EXPECT_FALSE(store.Update([](nlohmann::json&) { return false; }));
  EXPECT_TRUE(JsonStore::Fails({{"failing", {"x", "add"}}}, "add"));
  EXPECT_FALSE(JsonStore::Fails({{"failing", "add"}}, "add"));
}

TEST(Clipboard, OneProcessAtATimeAndDataOnlyWhileOpen) {
  // Setting data before OpenClipboard fails.
  EXPECT_EQ(SetClipboardData(kClipboardUnicodeText, "x"), kErrorClipboardNotOpen);
  ASSERT_EQ(OpenClipboard(), 0u);
  // While this process holds the clipboard, another process's OpenClipboard is refused.
  EXPECT_EQ(InChildProcess([] { return static_cast<int>(OpenClipboard()); }), static_cast<int>(kErrorAccessDenied));
  EXPECT_EQ(EmptyClipboard(), 0u);
  // The embedded NUL is kept: three bytes are stored.
  EXPECT_EQ(SetClipboardData(kClipboardUnicodeText, std::string("h\0i", 3)), 0u);
  EXPECT_EQ(CloseClipboard(), 0u);
  EXPECT_EQ(CloseClipboard(), kErrorClipboardNotOpen);
  // After the close, another process reads the same bytes and can open the clipboard itself.
  EXPECT_EQ(InChildProcess([] {
              const auto data = GetClipboardData(kClipboardUnicodeText);
              return OpenClipboard() == 0 && data == std::string("h\0i", 3) ? 0 : 1;
            }),
            0);
  // A format never set reads as none.
  EXPECT_EQ(GetClipboardData(1), std::nullopt);
}

}  // namespace
}  // namespace platform
