// The layer's small shared tables: the machine profile, the JSON stores behind the firewall and the
// service manager, and the clipboard.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/file_times.h"
#include "platform/json_store.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "platform/win32_error.h"
#include "sandbox_env.h"

namespace platform {
namespace {

// Runs `body` in a forked child and returns its exit code.
template <class Body>
int InChildProcess(Body body) {
  // The child runs body and leaves through _exit, so no atexit handlers or test teardown run in
  // it. Only the low eight bits of the returned int reach the parent.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal yields -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MachineProfile, DefaultsRoundTripAndFeatureOverrides) {
  // With nothing saved yet, the load yields the default profile; only the low 16 bits of os_build
  // are compared.
  const MachineProfile defaults = LoadMachineProfile();
  EXPECT_EQ(defaults.os_major, 10u);
  EXPECT_EQ(defaults.os_build & 0xFFFF, 19045u);
  EXPECT_EQ(defaults.processor_architecture, BuildArchitecture());
  EXPECT_FALSE(defaults.wow64_native_machine);

  MachineProfile profile;
  profile.os_build = 22631;
  profile.wow64_native_machine = kMachineArm64;
  profile.processor_features = {{kPfVirtFirmwareEnabled, false}, {kPfSecondLevelAddressTranslation, true}};
  // 8ull << 20 KiB is 8,388,608 KiB, which is 8 GiB.
  profile.installed_memory_kib = 8ull << 20;
  ASSERT_TRUE(SaveMachineProfile(profile));
  const MachineProfile loaded = LoadMachineProfile();
  // Comparing the JSON forms makes every serialized field, the feature map included, take part in
  // the round trip.
  EXPECT_EQ(nlohmann::json(loaded), nlohmann::json(profile));
  EXPECT_FALSE(IsProcessorFeaturePresent(kPfVirtFirmwareEnabled));
  EXPECT_TRUE(IsProcessorFeaturePresent(kPfSecondLevelAddressTranslation));
  // A feature number that is not in the saved map reads as absent.
  EXPECT_FALSE(IsProcessorFeaturePresent(3));
  EXPECT_GT(TotalPhysicalMemory(), 0u);

  // An unparsable machine.json does not fail the load; it falls back to a default-constructed
  // profile.
  std::ofstream(testsupport::SandboxRoot() / "machine.json") << "[broken";
  EXPECT_EQ(nlohmann::json(LoadMachineProfile()), nlohmann::json(MachineProfile{}));
}

TEST(JsonStore, ChangesFromTwoProcessesAreNeverLost) {
  const JsonStore store("counter.json");
  // Each call of add performs 100 separate read-modify-write updates of the same counter.
  const auto add = [&store] {
    for (int i = 0; i < 100; ++i) {
      store.Update([](nlohmann::json& doc) {
        doc["n"] = doc.value("n", 0) + 1;
        return true;
      });
    }
    return 0;
  };
  // Parent and child run add at the same time, so the total of 200 holds only if Update serializes
  // the two processes' changes.
  const pid_t pid = fork();
  if (pid == 0) _exit(add());
  add();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(store.Read()["n"], 200);
  // A callback that returns false makes Update report false.
  EXPECT_FALSE(store.Update([](nlohmann::json&) { return false; }));
  // An operation listed in a "failing" array counts as failing; a bare string naming it does not.
  EXPECT_TRUE(JsonStore::Fails({{"failing", {"x", "add"}}}, "add"));
  EXPECT_FALSE(JsonStore::Fails({{"failing", "add"}}, "add"));
}

TEST(Clipboard, OneProcessAtATimeAndDataOnlyWhileOpen) {
  // Setting data before OpenClipboard is refused with the not-open error.
  EXPECT_EQ(SetClipboardData(kClipboardUnicodeText, "x"), kErrorClipboardNotOpen);
  ASSERT_EQ(OpenClipboard(), 0u);
  // While this process holds the clipboard, a child's open is refused, and the error code comes
  // back as the child's exit status.
  EXPECT_EQ(InChildProcess([] { return static_cast<int>(OpenClipboard()); }), static_cast<int>(kErrorAccessDenied));
  EXPECT_EQ(EmptyClipboard(), 0u);
  // The length-3 string keeps its embedded NUL, so the stored data is three bytes.
  EXPECT_EQ(SetClipboardData(kClipboardUnicodeText, std::string("h\0i", 3)), 0u);
  EXPECT_EQ(CloseClipboard(), 0u);
  // A second close finds the clipboard no longer open.
  EXPECT_EQ(CloseClipboard(), kErrorClipboardNotOpen);
  // After the close, the child reads the data without opening the clipboard and can then open it
  // itself; exit 0 means both held.
  EXPECT_EQ(InChildProcess([] {
              const auto data = GetClipboardData(kClipboardUnicodeText);
              return OpenClipboard() == 0 && data == std::string("h\0i", 3) ? 0 : 1;
            }),
            0);
  // Format 1 was never set, so there is no data for it.
  EXPECT_EQ(GetClipboardData(1), std::nullopt);
  // Another process's data is bytes or nothing: no element is cut into a byte.
  for (const nlohmann::json& hostile : {nlohmann::json{104, 1e300}, {104, 256}, {104, -1}, {104, 2.5}}) {
    // Each array is written straight into the clipboard store with one element that is not a byte:
    // too large, 256, negative or fractional.
    ASSERT_TRUE(JsonStore("clipboard.json").Update([&](nlohmann::json& doc) {
      doc[std::to_string(kClipboardUnicodeText)] = hostile;
      return true;
    }));
    EXPECT_EQ(GetClipboardData(kClipboardUnicodeText), std::nullopt) << hostile.dump();
  }
}

// Bytes and Value copy a 32-bit number to and from four bytes in host byte order, so
// Value(Bytes(n)) is n.
std::array<std::byte, 4> Bytes(std::uint32_t value) {
  std::array<std::byte, 4> bytes;
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

std::uint32_t Value(const std::array<std::byte, 4>& bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

TEST(Services, ADriverServiceOffersItsDeviceWhileItRuns) {
  const auto folder = testsupport::SandboxRoot() / "drivers";
  std::filesystem::create_directories(folder);
  const std::wstring image = WindowsPathOf(folder / "probe.sys");
  auto manager = ServiceManager::Open();
  ASSERT_TRUE(manager);
  std::uint32_t error = 0;
  // On failure, CreateService reports the reason through error, as the duplicate name below shows.
  auto service = manager->CreateService("PROBE", image, error);
  ASSERT_TRUE(service);
  EXPECT_FALSE(manager->CreateService("PROBE", image, error));
  EXPECT_EQ(error, kErrorServiceExists);

  // Start needs the image file first and then a sidecar .fixture.json describing the device; the
  // device cannot be opened until the service runs.
  EXPECT_EQ(service->Start(), kErrorFileNotFound);
  std::ofstream(folder / "probe.sys") << "driver";
  EXPECT_EQ(service->Start(), kErrorBadExeFormat);  // no description: not a driver this machine loads
  std::ofstream(folder / "probe.sys.fixture.json")
      << nlohmann::json{{"device", "\\\\.\\ProbeDevice"}, {"control_code", 0x222000}, {"request", 7}, {"answer", 0x2000}};
  EXPECT_FALSE(OpenDevice(L"\\\\.\\ProbeDevice", error));
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(service->Start(), 0u);
  EXPECT_EQ(service->Start(), kErrorServiceAlreadyRunning);

  // This name differs from the fixture's only in case, and it still opens the device.
  const auto device = OpenDevice(L"\\\\.\\probedevice", error);
  ASSERT_TRUE(device);
  auto answer = Bytes(0);
  // A wrong request value fails and leaves answer unchanged at 0.
  EXPECT_FALSE(DeviceIoControl(*device, 0x222000, Bytes(8), answer));  // not the request it expects
  EXPECT_EQ(Value(answer), 0u);
  EXPECT_FALSE(DeviceIoControl(*device, 0x222004, Bytes(7), answer));
  EXPECT_TRUE(DeviceIoControl(*device, 0x222000, Bytes(7), answer));
  EXPECT_EQ(Value(answer), 0x2000u);
  // Each of the three requests is logged in order, the two refused ones included; the third
  // carries the device name as it was opened.
  const auto requests = JsonStore("services.json").Read()["device_requests"];
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2], (nlohmann::json{{"device", "\\\\.\\probedevice"}, {"control_code", 0x222000}, {"request", 7}}));

  // Stopped, the device is gone.
  EXPECT_TRUE(service->Stop());
  // A handle opened while the service ran stops working once the service stops.
  EXPECT_FALSE(DeviceIoControl(*device, 0x222000, Bytes(7), answer));
  EXPECT_FALSE(OpenDevice(L"\\\\.\\ProbeDevice", error));
  EXPECT_TRUE(service->Delete());
  EXPECT_FALSE(manager->OpenService("PROBE"));
}

TEST(Services, FailingOperationsAndAProcessThatIsNotElevated) {
  // The store is seeded with a running service S and a "failing" list, so each listed operation
  // answers access denied.
  std::ofstream(testsupport::SandboxRoot() / "services.json")
      << R"({"services": {"S": {"state": "running", "image": "C:\\s.sys", "device": {"device": "\\\\.\\S"}}},
             "failing": ["create_service", "start", "open_device"]})";
  auto manager = ServiceManager::Open();
  ASSERT_TRUE(manager);
  std::uint32_t error = 0;
  EXPECT_FALSE(manager->CreateService("T", L"C:\\t.sys", error));
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_EQ(manager->OpenService("S")->Start(), kErrorAccessDenied);
  EXPECT_FALSE(OpenDevice(L"\\\\.\\S", error));
  EXPECT_EQ(error, kErrorAccessDenied);

  // With elevated false in the settings, opening the service manager itself is refused.
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  error = 0;
  EXPECT_FALSE(ServiceManager::Open(&error));
  EXPECT_EQ(error, kErrorAccessDenied);
}

TEST(FileTimes, CreationTimeIsTheBirthTime) {
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto folder = testsupport::SandboxRoot() / "born";
  std::filesystem::create_directories(folder);
  const auto created = FileCreationTime(WindowsPathOf(folder));
  ASSERT_TRUE(created);
  // One second of slack on each side, since time_t holds whole seconds.
  EXPECT_GE(*created, before - 1);
  EXPECT_LE(*created, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 1);
  EXPECT_FALSE(FileCreationTime(WindowsPathOf(folder / "absent")));
  // A UNC path yields no creation time.
  EXPECT_FALSE(FileCreationTime(L"\\\\server\\share\\x"));
}

}  // namespace
}  // namespace platform
