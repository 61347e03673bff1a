// The per-event parameters: screen facts from a private X server and without a display, registry
// values absent and present, the processor flags over recorded leaves and the identifiers without
// the identifier library.
#include "sysinfo/volatile_params.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "identity/device_id.h"
#include "sandbox_env.h"
#include "xvfb_server.h"

namespace param {
namespace {

// Init is called with the product name on every use, before any caller reads the instance's
// registry paths through GetPath or GetEnvKeyPath.
app::MultiInst& Product() {
  app::MultiInst::Instance().Init(L"Kestrun");
  return app::MultiInst::Instance();
}

// Builds a fresh getter table on each call and runs every getter once, so each getter sees the
// environment and registry as they are at that moment; the second Evaluate after the registry
// writes below reads the new values.
std::map<std::string, std::string> Evaluate() {
  Product();
  TravikClient::Getters getters;
  InitVolatileParams(getters);
  std::map<std::string, std::string> values;
  // Results are gathered into an ordered map keyed by name; a key appearing twice in the table
  // would keep only the later getter's value.
  for (const auto& [key, getter] : getters) values[key] = getter();
  return values;
}

TEST(VolatileParamsTest, FortyKeysAndTheFixedValues) {
  // Without DISPLAY the screen getters take their no-display path, so the counts and values
  // checked here do not depend on the host's display.
  unsetenv("DISPLAY");
  const auto values = Evaluate();
  EXPECT_EQ(values.size(), 40u);
  EXPECT_EQ(values.at("region"), "CN");
  // On failure the key is printed, so it is clear which of the five fields was not empty.
  for (const char* key : {"imei", "login_openid", "login_type", "vync40", "vync32"}) EXPECT_EQ(values.at(key), "") << key;
  EXPECT_TRUE(values.at("memory_avail_phys").ends_with("MB")) << values.at("memory_avail_phys");
}

TEST(VolatileParamsTest, ScreenOfAPrivateDisplayAt120Dpi) {
  // At 120 dpi the expected scale is 120 / 96 = 1.25, and 1920 x 1080 pixels are 16 x 9 inches, a
  // diagonal of sqrt(256 + 81) = 18.36, shown as 18.4.
  testsupport::XvfbServer server(1920, 1080, 120);
  ASSERT_TRUE(server.Started());
  // The server is put in use before Evaluate, so the screen getters read this private display.
  server.Use();
  const auto values = Evaluate();
  EXPECT_EQ(values.at("dpi"), "1.25");
  EXPECT_EQ(values.at("resolution"), "1920x1080");
  EXPECT_EQ(values.at("screen_inch"), "18.4");
}

TEST(VolatileParamsTest, NoDisplayGivesTheNeutralScreenValuesAndCurrentDpiIsVerbatim) {
  unsetenv("DISPLAY");
  auto values = Evaluate();
  EXPECT_EQ(values.at("dpi"), "0.00");
  EXPECT_EQ(values.at("screen_inch"), "-1");
  EXPECT_EQ(values.at("resolution"), "0x0");
  // The stored text is not parsed: "150%?" is not a number and still comes back unchanged as the
  // dpi.
  base::RegSetString(base::HKEY_CURRENT_USER, Product().GetPath(1), L"CurrentDpi", L"150%?");
  EXPECT_EQ(Evaluate().at("dpi"), "150%?");
}

TEST(VolatileParamsTest, RegistryValuesAbsentAndPresent) {
  unsetenv("DISPLAY");
  auto values = Evaluate();
  // With nothing stored, these three read as empty text, while the tray mode reads -1 and the two
  // counts read 0.
  EXPECT_EQ(values.at("client_type"), "");
  EXPECT_EQ(values.at("hyperv_enable"), "");
  EXPECT_EQ(values.at("vt_enable"), "");
  EXPECT_EQ(values.at("is_system_tray_mode"), "-1");
  EXPECT_EQ(values.at("image_boot_count"), "0");
  EXPECT_EQ(values.at("virtual_engine_type"), "0");

  const std::wstring root = Product().GetPath(0);
  const std::wstring user_key = Product().GetPath(1);
  base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"HyperVState", 1);
  // The cast stores a QWORD with all bits set; it is read back as "-1", so the getter reports the
  // value as a signed 64-bit number.
  base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"VtState", static_cast<std::uint64_t>(-1));
  base::RegSetQword(base::HKEY_CURRENT_USER, user_key, L"is_system_tray_mode", 1);
  // The boot count lives under the environment key path, not under the user key that holds the
  // tray mode.
  base::RegSetQword(base::HKEY_CURRENT_USER, Product().GetEnvKeyPath(), L"ImageBootCount", 7);
  // The later client_type check relies on this write, so a failed write stops the test here.
  ASSERT_TRUE(app::SetClientType(3));
  values = Evaluate();
  EXPECT_EQ(values.at("client_type"), "3");
  EXPECT_EQ(values.at("hyperv_enable"), "1");
  EXPECT_EQ(values.at("vt_enable"), "-1");
  EXPECT_EQ(values.at("is_system_tray_mode"), "1");
  EXPECT_EQ(values.at("image_boot_count"), "7");
}

TEST(VolatileParamsTest, WithoutTheIdentifierLibraryOnlyTheGuidIsSet) {
  unsetenv("DISPLAY");
  const auto values = Evaluate();
  // Without the identifier library q36 stays empty, while the guid still matches YhjqrtOzujbxRv
  // and is not empty.
  EXPECT_EQ(values.at("q36"), "");
  EXPECT_EQ(values.at("guid"), VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_FALSE(values.at("guid").empty());
}

// Replays a fixed table of CPUID leaves. A leaf that is not in the table returns value-initialised
// registers, all zero, so it reads as having no feature bits set.
class RecordedLeaves : public platform::CpuidSource {
 public:
  explicit RecordedLeaves(std::map<std::uint32_t, platform::CpuidRegisters> leaves) : leaves_(std::move(leaves)) {}
  platform::CpuidRegisters Query(std::uint32_t leaf) const override {
    const auto it = leaves_.find(leaf);
    return it == leaves_.end() ? platform::CpuidRegisters{} : it->second;
  }

 private:
  std::map<std::uint32_t, platform::CpuidRegisters> leaves_;
};

// Each flag adds one decimal digit. The last case, which has AVX only, gives 1, so AVX is the
// units digit; AVX with AES gives 101, so AES is the hundreds digit. MOVBE and AVX2 fill the
// remaining two digits (1111).
TEST(CpuSpecialInstructionsTest, OneDigitPerFlag) {
  // These are the CPUID bit positions: AVX, AES and MOVBE in leaf 1's ECX, and AVX2 in leaf 7's
  // EBX.
  constexpr std::uint32_t kAvx = 1u << 28, kAes = 1u << 25, kMovbe = 1u << 22, kAvx2 = 1u << 5;
  struct Case {
    std::uint32_t highest_leaf;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf7_ebx;
    std::int32_t expected;
  };
  const Case cases[] = {
      {7, 0, 0, 0},
      {7, kAvx | kAes, 0, 101},
      {7, kAvx | kAes | kMovbe, kAvx2, 1111},
      {6, kAvx, kAvx2, 1},  // leaf 7 beyond the highest leaf is not asked
  };
  for (const Case& c : cases) {
    // Each value sits where CPUID reports it: the highest leaf in leaf 0's EAX, the leaf-1 flags
    // in ECX and the leaf-7 flags in EBX.
    const RecordedLeaves cpu({{0, {c.highest_leaf, 0, 0, 0}}, {1, {0, 0, c.leaf1_ecx, 0}}, {7, {0, c.leaf7_ebx, 0, 0}}});
    EXPECT_EQ(CpuSpecialInstructions(cpu), c.expected) << c.highest_leaf << " " << c.leaf1_ecx;
  }
}

}  // namespace
}  // namespace param
