/*
 * Drives the feedback flow end to end: a throttled diagnosis collection archived and uploaded to a
 * test back end, the feedback page URL built from device, hardware and version data, links opened
 * through a recording opener, and diagnosis details placed on the clipboard. The fixture points
 * the platform layer at fixture /proc and /sys trees, a PCI id list and a scripted journalctl, so
 * memory, adapter names and exported logs are fixed. Opened links and uploads arrive
 * asynchronously and are polled for. Child processes hold or open the clipboard to check behaviour
 * when another process owns it.
 */
#include "sysinfo/feedback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/system_probe.h"
#include "platform/clipboard.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/diagnosis_setup.h"
#include "tests/support/sysinfo/probe_helpers.h"

// Texts are checked by hand, not with std::regex: compiling one here would race, inside the C++
// library's locale cache, with the regexes the devserver's threads compile.
namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

using testing::ParsePageUrl;

// Returns nullopt when the clipboard has no text, which several tests expect after an emptied
// clipboard or one that was never set.
std::optional<std::string> ClipboardText() { return platform::GetClipboardData(platform::kClipboardText); }

void SetClipboardText(const std::string& text) {
  // Only the open is asserted. The empty, set and close calls follow in the usual order, so the
  // clipboard is closed again before the code under test needs it.
  ASSERT_EQ(platform::OpenClipboard(), 0u);
  platform::EmptyClipboard();
  platform::SetClipboardData(platform::kClipboardText, text);
  platform::CloseClipboard();
}

// The feedback page's world: a recording URL opener, the diagnosis back end, the exporter and the
// codec library in place, and a machine of fixture files with adapters of awkward names.
class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& inst = app::MultiInst::Instance();
    inst.Init(L"Kestrun");
    // The archive library must be in the product's version folder before any diagnosis is started,
    // because the uploads are expected to be 7z archives.
    testing::PlaceArchiveLibrary(inst.GetVersionFolder(1, true));
    const auto dir = testsupport::MakeTempDir("opener");
    ::chmod(dir.c_str(), 0777);  // the opener runs de-elevated and records here
    opener_ = dir / "opener";
    opened_ = dir / "opened.jsonl";
    fs::copy_file(KESTRUN_FIXTURE_PROGRAM, opener_);
    // The opener fixture appends each link it receives to opened_ as one JSON array per line.
    std::ofstream(opener_.string() + ".fixture.json") << nlohmann::json{{"record", opened_.string()}}.dump();

    proc_ = testsupport::MakeTempDir("proc");
    const fs::path sys = testsupport::MakeTempDir("sys");
    const fs::path ids = testsupport::MakeTempDir("ids") / "pci.ids";
    // Three adapters are listed, two with device 2504 and one with 2505. The URL must name each
    // adapter once, sorted by bytes: "Alpha Card;Zeta #2 & Co Card".
    WriteText(ids, "10de  Vendor\n\t2504  Zeta #2 & Co Card\n\t2505  Alpha Card\n");
    const std::pair<const char*, const char*> devices[] = {
        {"0000:01:00.0", "0x2504"}, {"0000:02:00.0", "0x2505"}, {"0000:03:00.0", "0x2504"}};
    for (const auto& [address, device] : devices) {
      const fs::path folder = sys / "bus/pci/devices" / address;
      WriteText(folder / "class", "0x030000\n");
      WriteText(folder / "vendor", "0x10de\n");
      WriteText(folder / "device", std::string(device) + "\n");
    }
    // 16672358 kB divided by 1048576 is about 15.9, and clientInfo carries the truncated 15.
    WriteText(proc_ / "meminfo", "MemTotal: 16672358 kB\nMemAvailable: 8388608 kB\n");  // 15.9 GiB
    WriteText(proc_ / "stat", "cpu  100 0 150 750 0 0 0 0 0 0\n");
    testsupport::UseSettings(
        {{"platform", {{"url_opener", opener_.string()},
                       {"journalctl", testing::ScriptedProgram("journalctl", {{"stdout", testing::kExportText}}).string()},
                       {"proc_root", proc_.string()},
                       {"sys_root", sys.string()},
                       {"pci_ids", ids.string()}}},
         {"net", back_end_.NetSettings()},
         {"feedback", {{"page_host", "127.0.0.1:9"}, {"avatar_host", "127.0.0.2"}}}});
  }
  // The links opened so far, once `count` of them are there (each opener run is waited for).
  std::vector<std::string> Opened(std::size_t count = 1) {
    // Re-reads the whole record on each of up to 500 rounds, about 5 seconds with 10 ms sleeps.
    // The link is element 1 of each line's array. After a timeout, fewer links come back, so
    // callers check the size.
    std::vector<std::string> links;
    for (int i = 0; i < 500 && links.size() < count; ++i) {
      std::ifstream in(opened_);
      links.clear();
      for (std::string line; std::getline(in, line);) links.push_back(nlohmann::json::parse(line).at(1).get<std::string>());
      if (links.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return links;
  }

  // The back end is constructed before SetUp runs, so its NetSettings can point the net
  // configuration at it.
  testing::DiagnosisBackEnd back_end_;
  fs::path opener_, opened_, proc_;
};

// The error code and the four detail codes, all zero. With error_code 4 and detail_code_2 -7, the
// same layout becomes "code-4-d0-0-d1-0-d2--7-d3-0".
const std::string kCleanRun = "code-0-d0-0-d1-0-d2-0-d3-0";

// Another process holds the clipboard until its input ends; it says "1" once it has it ("0" when it
// could not open it).
const testsupport::ChildBody kClipboardHolder("clipboard-holder", [](const std::vector<std::string>&) {
  const bool opened = platform::OpenClipboard() == 0;
  std::printf("%d\n", opened ? 1 : 0);
  std::fflush(stdout);
  // Reading until end of input keeps the clipboard open until the parent calls CloseInput.
  for (char c = 0; ::read(STDIN_FILENO, &c, 1) > 0;) {
  }
  return opened;
});

// Another process can open the clipboard and close it again.
const testsupport::ChildBody kClipboardOpener("clipboard-opener", [](const std::vector<std::string>&) {
  // Succeeds only if the clipboard can be both opened and closed, which shows that no other
  // process left it open.
  return platform::OpenClipboard() == 0 && platform::CloseClipboard() == 0;
});

TEST_F(FeedbackTest, StartsAtMostOneCollectionAMinute) {
  // Times are in 100 ns units: 590000000 is 59 s and 600000000 is 60 s after the start.
  const std::int64_t start = 17000000000000000;
  std::int64_t now = start;
  DiagnosisStarter starter([&] { return now; });
  const std::string first = starter.Start();
  const std::string date = FormatLocalDate();
  ASSERT_EQ(date.size(), 10u);
  // The local date must be 10 characters with slashes only at positions 4 and 7, as in YYYY/MM/DD.
  for (size_t i = 0; i < date.size(); ++i) EXPECT_EQ(date[i] == '/', i == 4 || i == 7) << date;
  EXPECT_EQ(first, fmt::format("kestrun/diagnosis/{}/{}/{}.7z", FormatLocalDate(), VwmiciOaohim::YhjqrtOzujbxRv(), start));

  now = start + 590000000;  // 59 s later: the running collection's path
  EXPECT_EQ(starter.Start(), first);
  ASSERT_TRUE(back_end_.WaitForUploads(1));
  // A 500 ms pause after the first upload confirms that the call at 59 s did not start a second
  // collection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(back_end_.Uploads().size(), 1u);

  now = start + 600000000;  // 60 s after the start: a new one
  const std::string second = starter.Start();
  EXPECT_EQ(second, BuildDiagnosisRemotePath(std::to_string(now)));
  ASSERT_TRUE(back_end_.WaitForUploads(2));
  const auto uploads = back_end_.Uploads();
  EXPECT_EQ(uploads[0].target, "/upload/callback_log?remote_path=" + first);
  EXPECT_EQ(uploads[1].target, "/upload/callback_log?remote_path=" + second);
  // Each arrived as a whole archive; the archives stay in the temporary folder.
  for (const char* n : {"1", "2"}) EXPECT_EQ(ReadText(back_end_.upload_dir() / (std::string(n) + ".7z")).substr(0, 2), "7z");
  const fs::path temp = platform::HostPath(app::GetTempSubfolder(app::TempFolderId::kRoot));
  // The archive is named after its start time and remains in the temporary root, while the
  // unsuffixed working folder is gone.
  EXPECT_TRUE(fs::exists(temp / fmt::format("KestrunDiagnosis-{}.7z", start)));
  EXPECT_FALSE(fs::exists(temp / "KestrunDiagnosis"));
}

TEST_F(FeedbackTest, PageUrlValuesDecodeToTheirTexts) {
  auto& inst = app::MultiInst::Instance();
  // The version is written to both hives, as an install would. When the caller passes no version,
  // clientVersion joins this value, the registry version and a fixed name with '|'.
  for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {  // as an install writes it
    base::RegSetString(hive, inst.registry_root(), L"Version", std::wstring_view(L"5.1.0.3"));
  }
  ASSERT_TRUE(inst.SetRegistryVersion(L"5.0.9.1"));
  int vendor = 0;
  std::string brand;
  machine::GetCpuVendor(vendor, brand);
  // A fixed 32-character device id. The nickname below ends with its last four characters, "cdef",
  // after a fixed wide-text prefix.
  const std::string device = "0123456789abcdef0123456789abcdef";

  struct Case {
    const char* tag;
    const char* diagnosis;
    const char* extra;
    const char* version;
    std::string client_version;
    // customInfo is tag|diagnosis|extra|null|null|0, where each empty argument becomes "null". An
    // explicit version passes through unchanged as clientVersion.
    std::string custom_info;
  } cases[] = {
      {"kestrun-install", "kestrun/diagnosis/2026/12/13/x/1.7z", "", "9.9.9.9", "9.9.9.9",
       "kestrun-install|kestrun/diagnosis/2026/12/13/x/1.7z|null|null|null|0"},
      {"kestrun-install", "", "an extra", "", "5.1.0.3|5.0.9.1|Corvane", "kestrun-install|null|an extra|null|null|0"},
      {"", "", "", "1", "1", "null|null|null|null|null|0"},
  };
  for (const auto& c : cases) {
    const auto url = ParsePageUrl(BuildFeedbackPageUrl(device, c.tag, c.diagnosis, c.extra, c.version));
    EXPECT_EQ(url.page, "https://127.0.0.1:9/product/440012");
    std::vector<std::string> keys;
    for (const auto& [key, value] : url.query) keys.push_back(key);
    // Query keys must come in exactly this order, not merely be present.
    EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "avatar", "openid", "clientInfo", "clientVersion", "osVersion",
                                              "customInfo"}));
    EXPECT_EQ(url.Value("nickname"), base::WideToUtf8(L"隐士") + "cdef");
    EXPECT_EQ(url.Value("avatar"), "\"https://127.0.0.2/static/desktop/img/products/def-product-logo.png\"");
    EXPECT_EQ(url.Value("openid"), device);
    // Adapters once each, in byte order; 15.9 GiB is 15.
    EXPECT_EQ(url.Value("clientInfo"), brand + "|Alpha Card;Zeta #2 & Co Card|15");
    EXPECT_EQ(url.Value("clientVersion"), c.client_version);
    EXPECT_EQ(url.Value("osVersion"), "windows|" + machine::GetOsVersion());
    EXPECT_EQ(url.Value("customInfo"), c.custom_info);
  }
}

TEST_F(FeedbackTest, PageWithoutDiagnosisCarriesTheErrorCodesAndLeavesTheClipboard) {
  SetClipboardText("the user's own text");
  OpenFeedbackPage(false);
  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto url = ParsePageUrl(opened[0]);
  // Without a diagnosis, the second customInfo field carries the global error codes instead of a
  // remote path.
  EXPECT_EQ(url.Value("customInfo"), "kestrun-install|" + kCleanRun + "|null|null|null|0");
  EXPECT_EQ(url.Value("clientVersion"), "1.0.0.0");  // the install configuration's version
  EXPECT_EQ(url.Value("openid"), VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_EQ(ClipboardText(), "the user's own text");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No upload may appear within 300 ms, because no diagnosis was requested.
  EXPECT_TRUE(back_end_.Uploads().empty());
}

TEST_F(FeedbackTest, PageWithDiagnosisCarriesTheRemotePathAndFillsTheClipboard) {
  // These codes must show up in the clipboard text: 4 as the error code and -7 in the d2 slot.
  app::GetGlobalConfig().error_code = 4;
  app::GetGlobalConfig().detail_code_2 = -7;
  OpenFeedbackPage(true);
  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto url = ParsePageUrl(opened[0]);
  const std::string custom = url.Value("customInfo");
  const std::string head = "kestrun-install|", tail = "|null|null|null|0";
  ASSERT_TRUE(custom.starts_with(head + "kestrun/diagnosis/") && custom.ends_with(".7z" + tail)) << custom;
  // The remote path is cut out between the fixed head and tail so that it can be matched against
  // the clipboard text and the upload target.
  const std::string remote = custom.substr(head.size(), custom.size() - head.size() - tail.size());
  EXPECT_EQ(ClipboardText(),
            std::string("Diagnosis Path: " + remote + "\nChannel Id: 2000\ncode-4-d0-0-d1-0-d2--7-d3-0") + '\0');
  ASSERT_TRUE(back_end_.WaitForUploads(1));
  EXPECT_EQ(back_end_.Uploads()[0].target, "/upload/callback_log?remote_path=" + remote);
}

TEST_F(FeedbackTest, LinkWithDiagnosisOpensTheLinkAndFillsTheClipboard) {
  OpenLinkWithDiagnosis("https://127.0.0.1:9/join?group=1", false);
  EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1:9/join?group=1"});
  // Without a diagnosis the link still opens, but nothing is placed on the clipboard.
  EXPECT_EQ(ClipboardText(), std::nullopt);

  OpenLinkWithDiagnosis("https://127.0.0.1:9/join?group=2", true);
  EXPECT_EQ(Opened(2).back(), "https://127.0.0.1:9/join?group=2");
  const auto text = ClipboardText();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("Diagnosis Path: kestrun/diagnosis/") &&
              text->ends_with(".7z\nChannel Id: 2000\n" + kCleanRun + std::string(1, '\0')))
      << *text;
  ASSERT_TRUE(back_end_.WaitForUploads(1));
}

TEST_F(FeedbackTest, ClipboardHeldByAnotherProcessStaysAsItWas) {
  SetClipboardText("held");
  for (const bool de_elevated : {false, true}) {
    // The holder runs once at the same elevation and once de-elevated. Its "1" line shows it owns
    // the clipboard before the page is opened.
    auto holder = testsupport::StartChildBody(de_elevated, kClipboardHolder);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(testsupport::ReadLine(*holder), "1") << de_elevated;

    OpenFeedbackPage(true);
    // The clipboard could not be opened, so it keeps its earlier text, and the error is not
    // reported as a test failure.
    EXPECT_EQ(ClipboardText(), "held") << de_elevated;

    holder->CloseInput();
    EXPECT_TRUE(holder->Wait(60000));
    EXPECT_EQ(holder->ExitCode(), 0u) << de_elevated;
  }
  // The page opened both times, the diagnosis started once.
  EXPECT_EQ(Opened(2).size(), 2u);
  ASSERT_TRUE(back_end_.WaitForUploads(1));
}

TEST_F(FeedbackTest, FailingClipboardCallsAreSwallowedAndLeaveItClosed) {
  // Emptied before the failing hand-over: the clipboard ends empty, and no longer open.
  std::ofstream(testsupport::SandboxRoot() / "clipboard.json") << R"({"failing": ["set_data"], "1": [104, 105, 0]})";
  CopyDiagnosisInfoToClipboard("kestrun/diagnosis/x.7z", kCleanRun);
  EXPECT_EQ(ClipboardText(), std::nullopt);
  EXPECT_TRUE(testsupport::RunChildBody(false, kClipboardOpener));

  std::ofstream(testsupport::SandboxRoot() / "clipboard.json") << R"({"failing": ["open"], "1": [104, 105, 0]})";
  CopyDiagnosisInfoToClipboard("kestrun/diagnosis/x.7z", kCleanRun);
  // A failing open leaves the preset content exactly as stored, including its trailing NUL byte.
  EXPECT_EQ(ClipboardText(), std::string("hi\0", 3));

  std::ofstream(testsupport::SandboxRoot() / "clipboard.json") << "{}";
  CopyDiagnosisInfoToClipboard("kestrun/diagnosis/x.7z", kCleanRun);
  // With no failures, the full text is stored with a trailing NUL character.
  EXPECT_EQ(ClipboardText(), "Diagnosis Path: kestrun/diagnosis/x.7z\nChannel Id: 2000\n" + kCleanRun + std::string(1, '\0'));
}

}  // namespace
}  // namespace sysinfo
