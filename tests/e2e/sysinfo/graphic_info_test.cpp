/*
 * Exercises the graphics detector end to end. One fixture seeds string and QWORD values under the
 * environment key in the user and machine hives, builds a fresh detector and checks what it read.
 * Other tests cover the shared instance, the vendor classifier and the cross-process demo check.
 * For the demo check, a fixture program is copied to where the checker is looked for. The probe
 * program then runs as its own process, the checker's starts are counted through a record file,
 * and the stored result is read back from the machine hive.
 */
#include "sysinfo/graphic_info.h"

#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

using base::HKEY;
using base::HKEY_CURRENT_USER;
using base::HKEY_LOCAL_MACHINE;
using testing::ReadOutput;
using testing::Start;
using testing::WriteText;

// Calls Init with the product name on every call and then returns the singleton, so fixtures can
// derive registry paths from it during member initialization.
const app::MultiInst& Product() {
  app::MultiInst::Instance().Init(L"Kestrun");
  return app::MultiInst::Instance();
}

class GraphicInfoTest : public ::testing::Test {
 protected:
  // The environment key path, computed once per fixture object; every cached graphics value and
  // the demo result live under it.
  const std::wstring env_ = Product().GetEnvKeyPath();
};

// One registry value to seed: the hive, the program subkey, the value name, and a value whose
// variant alternative decides whether it is written as text or as a QWORD.
struct CachedValue {
  HKEY root;
  const wchar_t* program;  // the subkey below "\GraphicInfo\"
  const wchar_t* name;
  std::variant<const wchar_t*, std::uint64_t> value;
};

// One cache scenario: a label for SCOPED_TRACE, the values written before the detector is built,
// and the assertions run on that detector.
struct CacheCase {
  const char* what;
  std::vector<CachedValue> values;
  std::function<void(const GraphicInfoDetector&)> check;
};

TEST_F(GraphicInfoTest, CacheIsReadFromTheUserHiveThenTheMachineHive) {
  const wchar_t* kGl = L"KestrunAssistant.exe";
  const wchar_t* kDx = L"dxdiag.exe";
  const CacheCase cases[] = {
      {"empty cache", {},
       [](const GraphicInfoDetector& d) {
         // With nothing written, every string stays empty, both version numbers stay 0, the vendor
         // class is UNKNOWN, the card count defaults to 1 rather than 0, and done is false because
         // no fetch ran.
         EXPECT_EQ(d.opengl_vendor, "");
         EXPECT_EQ(d.opengl_renderer, "");
         EXPECT_EQ(d.opengl_version, "");
         EXPECT_EQ(d.opengl_major, 0);
         EXPECT_EQ(d.opengl_minor, 0);
         EXPECT_EQ(d.vendor_class, "UNKNOWN");
         EXPECT_EQ(d.card_count, 1);
         EXPECT_FALSE(d.done);
       }},
      {"empty user text falls back to the machine's",
       {{HKEY_CURRENT_USER, kGl, L"OpenglVendor", L""}, {HKEY_LOCAL_MACHINE, kGl, L"OpenglVendor", L"NVIDIA Corporation"}},
       [](const GraphicInfoDetector& d) {
         // The user hive's empty string counts as absent, so the machine hive's text is used and
         // also drives the vendor class.
         EXPECT_EQ(d.opengl_vendor, "NVIDIA Corporation");
         EXPECT_EQ(d.vendor_class, "NVIDIA");
       }},
      {"user count 0 falls back to the machine's",
       {{HKEY_CURRENT_USER, kDx, L"GraphicCardCount", std::uint64_t{0}},
        {HKEY_LOCAL_MACHINE, kDx, L"GraphicCardCount", std::uint64_t{2}}},
       [](const GraphicInfoDetector& d) { EXPECT_EQ(d.card_count, 2); }},
      {"values of the wrong type read as absent",
       {{HKEY_CURRENT_USER, kGl, L"OpenglMajorVersion", L"4"}, {HKEY_LOCAL_MACHINE, kGl, L"OpenglMajorVersion", std::uint64_t{3}},
        {HKEY_CURRENT_USER, kGl, L"OpenglRenderer", std::uint64_t{7}}},
       [](const GraphicInfoDetector& d) {
         // The user hive's string where a number is expected is skipped, so the machine QWORD 3 is
         // taken. The QWORD where text is expected leaves the renderer empty, because the machine
         // hive has none.
         EXPECT_EQ(d.opengl_major, 3);
         EXPECT_EQ(d.opengl_renderer, "");
       }},
      {"the user's values win; numbers keep their low 32 bits",
       {{HKEY_CURRENT_USER, kGl, L"OpenglVendor", L"Intel"}, {HKEY_LOCAL_MACHINE, kGl, L"OpenglVendor", L"ATI Technologies"},
        {HKEY_CURRENT_USER, kGl, L"OpenglRenderer", L"Intel(R) UHD Graphics 630"},
        {HKEY_CURRENT_USER, kGl, L"OpenglVersion", L"4.6.0 - Build 31.0.101.2111"},
        {HKEY_CURRENT_USER, kGl, L"OpenglMajorVersion", std::uint64_t{0x100000004}},
        {HKEY_CURRENT_USER, kGl, L"OpenglMinorVersion", std::uint64_t{6}},
        {HKEY_CURRENT_USER, kDx, L"OpenglDriverVersion", L"31.0.101.2111"},
        {HKEY_LOCAL_MACHINE, kDx, L"OpenglDriverPublishDate", L"2022-08-10"},
        {HKEY_CURRENT_USER, kDx, L"SecondGCVendor", L"NVIDIA"},
        {HKEY_CURRENT_USER, kDx, L"SecondGCRenderer", L"GeForce RTX 3060 显卡"},
        {HKEY_CURRENT_USER, kDx, L"SecondGCDriverVersion", L"31.0.15.3623"},
        {HKEY_CURRENT_USER, kDx, L"SecondGCDriverPublishDate", L"2023-06-01"}},
       [](const GraphicInfoDetector& d) {
         // When both hives hold a vendor, the user's value is the one read.
         EXPECT_EQ(d.opengl_vendor, "Intel");
         EXPECT_EQ(d.vendor_class, "Intel");
         EXPECT_EQ(d.opengl_version, "4.6.0 - Build 31.0.101.2111");
         // 0x100000004 is truncated to its low 32 bits, giving 4.
         EXPECT_EQ(d.opengl_major, 4);
         EXPECT_EQ(d.opengl_minor, 6);
         // Driver and second-card values come from the kDx subkey, not kGl; the publish date
         // exists only in the machine hive and is still found.
         EXPECT_EQ(d.driver_version, "31.0.101.2111");
         EXPECT_EQ(d.driver_publish_date, "2022-08-10");
         EXPECT_EQ(d.second_vendor, "NVIDIA");
         // Non-ASCII renderer text must match the narrow literal byte for byte after reading.
         EXPECT_EQ(d.second_renderer, "GeForce RTX 3060 显卡");
         EXPECT_EQ(d.second_driver_version, "31.0.15.3623");
         EXPECT_EQ(d.second_driver_publish_date, "2023-06-01");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both hives' environment keys are deleted before every case, so no value from an earlier case
    // leaks into this one.
    base::RegDeleteKeyTree(HKEY_CURRENT_USER, env_);
    base::RegDeleteKeyTree(HKEY_LOCAL_MACHINE, env_);
    for (const auto& v : c.values) {
      // Each value lands under <env>\GraphicInfo\<program> in its own hive.
      const std::wstring key = env_ + L"\\GraphicInfo\\" + v.program;
      if (const auto* text = std::get_if<const wchar_t*>(&v.value)) {
        ASSERT_TRUE(base::RegSetString(v.root, key, v.name, std::wstring_view(*text)));
      } else {
        ASSERT_TRUE(base::RegSetQword(v.root, key, v.name, std::get<std::uint64_t>(v.value)));
      }
    }
    // A new detector per case; nothing is called on it before the checks, so the values are read
    // while it is constructed.
    const GraphicInfoDetector detector;
    c.check(detector);
  }
}

// Instance() must hand back the same object each time. It starts not done, and done turns true
// after FetchOpenglInfo followed by WaitOpenglInfo.
TEST_F(GraphicInfoTest, InstanceIsOneDetectorAndFetchMarksItDone) {
  auto& detector = GraphicInfoDetector::Instance();
  EXPECT_EQ(&detector, &GraphicInfoDetector::Instance());
  EXPECT_FALSE(detector.done);
  detector.FetchOpenglInfo();
  detector.WaitOpenglInfo();
  EXPECT_TRUE(detector.done);
}

// Vendor and renderer text are searched for fixed fragments, case-sensitively. The first fragment
// hit in the classifier's order decides, so a lowercase vendor gives UNKNOWN and a string holding
// two vendors' fragments takes the one checked first.
TEST(ClassifyGpuVendor, FirstCaseSensitiveHitWins) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* expected;
  } cases[] = {
      {"NVIDIA Corporation", "GeForce GTX 1060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"", "AMD Radeon(TM) Graphics", "AMD"},
      {"X.Org", "Radeon RX 580", "AMD"},
      {"Intel", "Mesa Intel(R) UHD Graphics", "Intel"},
      {"", "Intel(R) HD Graphics 4000", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"nvidia", "", "UNKNOWN"},
      {"MICROSOFT", "GDI Generic", "Microsoft"},
      {"Microsoft CORPORATION", "", "AMD"},  // "ATI" inside the word,
      {"Google Inc.", "ANGLE (microsoft Basic Render Driver)", "Microsoft"},
      {"AMD and Intel", "", "AMD"},
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
  }
  // Unlike the classifier, ContainsNoCaseA ignores case. An empty needle is found in any text, and
  // a needle longer than the text is not found.
  EXPECT_TRUE(ContainsNoCaseA("Microsoft Basic Render", "BASIC"));
  EXPECT_TRUE(ContainsNoCaseA("anything", ""));
  EXPECT_FALSE(ContainsNoCaseA("Intel", "Intel(R)"));
}

// The demo check across processes: the probe program asks for the result as a new process would,
// and the fixture program stands in for the checker, recording every start.
class OpenglDemoCheckTest : public GraphicInfoTest {
 protected:
  // Writing a registry version gives the version folder where the checker is looked for. Each test
  // gets its record file in a new temp folder.
  void SetUp() override {
    const auto& inst = app::MultiInst::Instance();
    ASSERT_TRUE(inst.SetRegistryVersion(L"5.0.1.1042"));
    record_ = testsupport::MakeTempDir("demo") / "checker-starts.jsonl";
  }

  // Puts a checker that exits with `exit_code` at the Windows path.
  void PlaceChecker(const std::wstring& path, int exit_code) {
    // Maps the Windows path onto the host file system, creates its folders and copies the fixture
    // program there. A JSON file beside the copy tells the fixture where to record each start and
    // which exit code to return.
    const auto host = platform::HostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, host, std::filesystem::copy_options::overwrite_existing);
    WriteText(host.string() + ".fixture.json",
              nlohmann::json{{"record", record_.string()}, {"exit", exit_code}}.dump());
  }

  // Starts the probe with the opengl command and a wait in milliseconds, optionally de-elevated,
  // and returns its standard output; the probe must exit with 0 within 15 seconds.
  std::string RunProbe(const std::wstring& wait_ms = L"10000", bool de_elevated = false) {
    auto probe = Start(L"\"" + platform::WindowsPathOf(KESTRUN_SYSINFO_PROBE) + L"\" opengl " + wait_ms, de_elevated);
    std::string out = ReadOutput(probe);
    EXPECT_TRUE(probe.Wait(15000));
    EXPECT_EQ(probe.ExitCode(), 0u);
    return out;
  }

  // Each checker start adds one line to the record, so the newline count is the start count.
  int CheckerStarts() const {
    const std::string text = testing::ReadText(record_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // nullopt when the machine hive has no OpenglDemoResult QWORD, which tells "never stored" apart
  // from a stored 0.
  std::optional<std::int64_t> Stored() const {
    if (!base::RegHasQwordHklm(env_, L"OpenglDemoResult")) return std::nullopt;
    return static_cast<std::int64_t>(base::RegGetQword(HKEY_LOCAL_MACHINE, env_, L"OpenglDemoResult", 0));
  }

  std::filesystem::path record_;
};

TEST_F(OpenglDemoCheckTest, FirstProcessStartsTheCheckerOnceAndTheNextReadsItsResult) {
  PlaceChecker(platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, false), L"opengl_checker.exe"), 0);
  // The first process finds no stored result, so it prints -10240 while starting the checker, and
  // the checker's exit code 0 is then stored.
  EXPECT_EQ(RunProbe(), "-10240\n");
  EXPECT_EQ(CheckerStarts(), 1);
  EXPECT_EQ(Stored(), 0);

  // The second process reads the stored 0 and does not start the checker again.
  EXPECT_EQ(RunProbe(), "0\n");
  EXPECT_EQ(CheckerStarts(), 1);
}

TEST_F(OpenglDemoCheckTest, CheckerExitCodeIsStoredAndReportedFromThenOn) {
  PlaceChecker(platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, false), L"opengl_checker.exe"), 255);
  EXPECT_EQ(RunProbe(), "-10240\n");
  // Exit code 255 is stored as is and reported by the next process without a second start.
  EXPECT_EQ(Stored(), 255);
  EXPECT_EQ(RunProbe(), "255\n");
  EXPECT_EQ(CheckerStarts(), 1);
}

TEST_F(OpenglDemoCheckTest, DeElevatedProcessRunsTheCheckerButCannotStoreItsResult) {
  PlaceChecker(platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, false), L"opengl_checker.exe"), 0);
  // The record folder is opened to all so the de-elevated checker can still record its start.
  std::filesystem::permissions(record_.parent_path(), std::filesystem::perms::all);
  EXPECT_EQ(RunProbe(L"1000", /*de_elevated=*/true), "-10240\n");
  EXPECT_EQ(CheckerStarts(), 1);
  // The checker ran, but its de-elevated parent cannot write the machine hive, so nothing is
  // stored.
  EXPECT_EQ(Stored(), std::nullopt);
}

TEST_F(OpenglDemoCheckTest, MissingCheckerStoresNothing) {
  EXPECT_EQ(RunProbe(L"1000"), "-10240\n");
  EXPECT_EQ(Stored(), std::nullopt);
  // Run in this process with no checker in place, the check returns 0 and still stores nothing.
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(Stored(), std::nullopt);
}

TEST_F(OpenglDemoCheckTest, StoredZeroRunsNothing) {
  PlaceChecker(platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, false), L"opengl_checker.exe"), 9);
  // A stored 0 settles the check: a checker that would exit with 9 is in place but is never
  // started.
  base::RegSetQword(HKEY_LOCAL_MACHINE, env_, L"OpenglDemoResult", 0);
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(CheckerStarts(), 0);
  EXPECT_EQ(Stored(), 0);
}

TEST_F(OpenglDemoCheckTest, VersionThatLeavesTheInstallFolderRunsNothing) {
  const auto& inst = app::MultiInst::Instance();
  // A version of ..\x in both hives would put the version folder beside the install folder; a
  // checker placed exactly there must not be started.
  base::RegSetString(HKEY_CURRENT_USER, inst.GetPath(1), L"Version", std::wstring_view(L"..\\x"));
  base::RegSetString(HKEY_LOCAL_MACHINE, inst.GetPath(1), L"Version", std::wstring_view(L"..\\x"));
  PlaceChecker(platform::PathJoin(platform::PathParent(inst.GetInstallFolder(1, false)), L"x\\opengl_checker.exe"), 0);
  EXPECT_EQ(RunProbe(L"1000"), "-10240\n");
  EXPECT_EQ(CheckerStarts(), 0);
  EXPECT_EQ(Stored(), std::nullopt);
}

}  // namespace
}  // namespace sysinfo
