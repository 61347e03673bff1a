// Windows on the headless backend with a fake clock: notifications, clicks, timers, posted
// messages and their payloads, close requests and nested modal loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::toolkit {
namespace {

using testing::Driver;
using testing::RecordingWindow;

// Class names the driver uses to find a window; AnswerModal and OnModal wait for the next modal
// loop of a kBox window.
constexpr const wchar_t* kMain = L"kestrun_install";
constexpr const wchar_t* kBox = L"kestrun_install_messagebox";

// Each test starts on embedded skins with the headless backend. Each helper expects Create to
// return a handle, so a failed Create fails the test but still hands back the object.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseEmbeddedSkinsHeadless(); }
  std::unique_ptr<RecordingWindow> MainWindow() {
    auto w = std::make_unique<RecordingWindow>(kMain, L"kestru_install_ui.xml");
    EXPECT_NE(w->Create(0, L"CorvaneLumora", 0x96C80000, 0), 0u);
    return w;
  }
  std::unique_ptr<RecordingWindow> Box(HWND owner) {
    auto w = std::make_unique<RecordingWindow>(kBox, L"kestru_install_messagebox.xml");
    EXPECT_NE(w->Create(owner, L"box", 0x96C80000, 0x100), 0u);
    // Turns clicks on the three buttons into close codes 1, 2 and 8. It holds the raw pointer
    // because the unique_ptr is moved out to the caller while the object stays put. close_btn's 8
    // equals kModalClosedByOwner, so both ways of ending a box give the same result.
    w->on_notify = [raw = w.get()](TNotifyUI& m) {
      const std::wstring name = m.pSender->GetName();
      if (m.sType != L"click") return;
      if (name == L"confirm_btn") raw->Close(1);
      if (name == L"cancel_btn") raw->Close(2);
      if (name == L"close_btn") raw->Close(8);
    };
    return w;
  }
  Driver driver;
};

// FindControl is a dynamic_cast over the lookup by name, so a wrong type and an absent name both
// give null, and an empty name finds nothing.
TEST_F(WindowTest, FindControlGivesNullForMissingNamesAndOtherTypes) {
  auto w = MainWindow();
  EXPECT_NE(w->FindControl<Button>(L"install_btn"), nullptr);
  EXPECT_NE(w->FindControl<Label>(L"install_btn"), nullptr);  // a button is a label
  EXPECT_NE(w->FindControl<Container>(L"main_card"), nullptr);
  EXPECT_EQ(w->FindControl<Option>(L"install_btn"), nullptr);
  EXPECT_EQ(w->FindControl<Progress>(L"installing_precent_label"), nullptr);
  EXPECT_EQ(w->FindControl<Container>(L"install_complete_card"), nullptr);
  EXPECT_EQ(w->FindControl<Control>(L""), nullptr);
}

TEST_F(WindowTest, OptionNotifiesClickBeforeItToggles) {
  auto w = MainWindow();
  EXPECT_TRUE(driver.Click(kMain, L"authorize_option"));
  EXPECT_TRUE(driver.Click(kMain, L"authorize_option"));
  // Each click records the click with the selection before the toggle, then selectchanged with the
  // selection after it, so two clicks select the option and then clear it.
  EXPECT_EQ(w->events, (std::vector<std::wstring>{L"click:authorize_option=0", L"selectchanged:authorize_option=1",
                                                  L"click:authorize_option=1", L"selectchanged:authorize_option=0"}));
  // Selecting by code notifies only when asked to.
  w->events.clear();
  // The second argument asks for a notification: the silent select records nothing, and the
  // notified clear records one selectchanged with 0.
  w->FindControl<Option>(L"authorize_option")->Selected(true, false);
  w->FindControl<Option>(L"authorize_option")->Selected(false, true);
  EXPECT_EQ(w->events, (std::vector<std::wstring>{L"selectchanged:authorize_option=0"}));
}

TEST_F(WindowTest, HiddenAndDisabledControlsTakeNoClick) {
  auto w = MainWindow();
  struct Case {
    const wchar_t* control;
    std::function<void()> arrange;
    bool clicked;
  };
  // The cases run in order on one window, and each arrange step stays in force. Case three leaves
  // install_btn enabled for the rest, and the card shown in case six is still shown when
  // browse_layout is disabled.
  const Case cases[] = {
      {L"close_btn", [] {}, true},
      {L"install_btn", [] {}, false},  // disabled in the skin
      {L"install_btn", [&] { w->FindControl<Control>(L"install_btn")->SetEnabled(true); }, true},
      {L"complete_btn", [] {}, false},  // hidden in the skin
      {L"browse_btn", [] {}, false},    // inside the hidden custom card
      {L"browse_btn",
       [&] {
         // The custom card is shown and the client set to 664 by 596 before browse_btn is clicked;
         // both changes carry into the later cases.
         w->FindControl<Control>(L"custom_install_card")->SetVisible(true);
         w->ResizeClient(664, 596);
       },
       true},
      {L"browse_btn", [&] { w->FindControl<Control>(L"browse_layout")->SetEnabled(false); }, false},  // a disabled container
      {L"close_btn", [&] { w->FindControl<Control>(L"close_btn")->SetVisible(false); }, false},
  };
  for (const Case& c : cases) {
    c.arrange();
    w->events.clear();
    driver.Click(kMain, c.control);
    // A case counts as clicked only when the first recorded event is this control's click;
    // Driver::Click's own result is not used.
    const bool clicked = !w->events.empty() && w->events.front() == std::wstring(L"click:") + c.control;
    EXPECT_EQ(clicked, c.clicked) << platform::NarrowUtf8(c.control);
  }
}

// A click handler that ends its window, or deletes it, leaves the clicked control's code nothing
// freed to touch (ASan sees it otherwise).
TEST_F(WindowTest, ClickHandlerMayDestroyOrDeleteItsWindow) {
  // Runs twice. The first time the handler only destroys the window; the second time it also frees
  // the object through w.reset() while the click is still being dispatched.
  for (bool delete_it : {false, true}) {
    auto w = MainWindow();
    RecordingWindow* raw = w.get();
    raw->on_notify = [&, raw](TNotifyUI& m) {
      if (m.sType != L"click") return;
      raw->DestroyWindow();
      if (delete_it) w.reset();
    };
    const HWND hwnd = raw->GetHWND();
    driver.Click(kMain, L"authorize_option");
    // After the handler, the handle no longer maps to a window, whether or not the object was
    // deleted.
    EXPECT_EQ(WindowFromHandle(hwnd), nullptr);
    EXPECT_EQ(w == nullptr, delete_it);
  }
}

TEST_F(WindowTest, HiddenControlTakesNoSpace) {
  auto w = MainWindow();
  const int before = driver.Read(kMain, L"service_notice_label").pos.left;
  w->FindControl<Control>(L"title_tag_label")->SetVisible(false);
  // Hiding title_tag_label pulls the next label 136 pixels left (120 plus 16), so the hidden
  // control leaves no width or gap in the row.
  EXPECT_EQ(driver.Read(kMain, L"service_notice_label").pos.left, before - 120 - 16);
  // The padding the installer gives the minimise button keeps both title buttons inside the window.
  w->FindControl<Control>(L"mini_btn")->SetPadding(Padding{340, 16, 0, 0});
  EXPECT_LE(driver.Read(kMain, L"close_btn").pos.right, 664);
  EXPECT_EQ(driver.Read(kMain, L"close_btn").pos.top, 16);
}

TEST_F(WindowTest, TimersFireOnTheFakeClock) {
  auto w = MainWindow();
  Control* label = w->FindControl<Control>(L"left_space_label");
  Control* card = w->FindControl<Control>(L"installing_card");
  w->SetTimer(label, 2, 3000);
  w->SetTimer(card, 1, 5000);
  // 2999 ms is one short of the label's 3000 ms period, so nothing fires yet; the next millisecond
  // fires it.
  driver.Advance(2999);
  EXPECT_TRUE(w->events.empty());
  driver.Advance(1);
  EXPECT_EQ(w->events, (std::vector<std::wstring>{L"timer:left_space_label#2"}));
  // By 6000 ms the card's 5000 ms timer has fired before the label's second tick, so events come
  // in order of due time.
  driver.Advance(3000);
  EXPECT_EQ(w->events, (std::vector<std::wstring>{L"timer:left_space_label#2", L"timer:installing_card#1",
                                                  L"timer:left_space_label#2"}));
  // The same id replaces the timer (and restarts it); another control's id 2 is its own timer.
  w->events.clear();
  // Setting an existing control-and-id pair replaces that timer and restarts its period, while
  // card's id 2 is a new timer beside its id 1.
  w->SetTimer(label, 2, 100);
  w->SetTimer(card, 2, 0);  // 0 ms is 10 ms
  driver.Advance(100);
  // Over these 100 ms the label fires once and the card's 10 ms timer ten times. Card's id 1 is
  // not due, since its next tick falls at 10000 ms.
  EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"timer:left_space_label#2"), 1);
  EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"timer:installing_card#2"), 10);
  w->KillTimer(label, 2);
  w->KillTimer(card, 2);
  w->KillTimer(card, 1);
  w->events.clear();
  // With all three killed, ten seconds pass with no events.
  driver.Advance(10000);
  EXPECT_TRUE(w->events.empty());
}

TEST_F(WindowTest, CloseIsPostedAndMayBeRefused) {
  auto w = MainWindow();
  const HWND hwnd = w->GetHWND();
  bool refuse = true;
  int asked = 0;
  w->on_close = [&](bool& handled) {
    ++asked;
    handled = refuse;
  };
  w->Close(1);
  // Close only queues the request; OnClose runs when the queue is pumped.
  EXPECT_EQ(asked, 0);  // posted, not called
  driver.PumpUntilIdle();
  EXPECT_EQ(asked, 1);
  // A refused close leaves the handle mapped to the same object.
  EXPECT_EQ(WindowFromHandle(hwnd), w.get());
  refuse = false;
  w->Close(1);
  driver.PumpUntilIdle();
  EXPECT_EQ(WindowFromHandle(hwnd), nullptr);
  // The close code stays readable on the object after its window is gone.
  EXPECT_EQ(w->GetCloseCode(), 1);
  // Posts to a destroyed handle fail with last error 1400, for plain and owned posts alike.
  EXPECT_FALSE(PostMessage(hwnd, WM_USER + 16, 0, 0));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(PostOwned(hwnd, WM_USER + 16, std::make_unique<int>(3)));
  EXPECT_EQ(GetLastError(), 1400u);
}

TEST_F(WindowTest, SystemCommandsMinimiseAndTheSkinMaximumBindsOnlyTheUser) {
  auto w = MainWindow();
  // The system command goes through the queue like any post, so the window is minimised only after
  // pumping.
  EXPECT_TRUE(PostMessage(w->GetHWND(), WM_SYSCOMMAND, SC_MINIMIZE, 0));
  driver.PumpUntilIdle();
  EXPECT_TRUE(w->IsMinimizedForTesting());
  w->ShowWindow(true);
  EXPECT_FALSE(w->IsMinimizedForTesting());
  // A resize by the program is not capped by the skin's maximum, which binds only the user.
  w->ResizeClient(664, 596);
  EXPECT_EQ(w->GetClientRect(), (Rect{0, 0, 664, 596}));
  w->CenterWindow();
  const Rect r = w->GetWindowRect();
  EXPECT_EQ(r.Width(), 664);
  // Centring keeps the width; taking 1920 as the width it centres in, the left edge is (1920 -
  // 664) / 2 = 628.
  EXPECT_EQ(r.left, (1920 - 664) / 2);
}

TEST_F(WindowTest, IconsFromTheEmbeddedGroupAndFromAFile) {
  auto w = MainWindow();
  // Group 101 exists among the embedded resources; 102 does not.
  EXPECT_TRUE(w->SetIcon(101));
  EXPECT_FALSE(w->SetIcon(102));
  const auto group = platform::FindResource(L"#14", 101);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ((*group)[4], 3);  // three images
  EXPECT_FALSE(w->SetIconFromFile(L"C:\\missing.ico"));
  // An .ico file as the installer writes one for a newer copy of itself: the group's header and
  // entries with file offsets, then the images.
  std::string ico(group->begin(), group->begin() + 6);
  std::string images;
  const std::size_t count = (*group)[4];
  for (std::size_t i = 0; i < count; ++i) {
    // A group entry is 14 bytes. Its last two bytes, read little-endian at offsets 12 and 13, give
    // the id of the image resource.
    const std::uint8_t* e = group->data() + 6 + 14 * i;
    const auto image = platform::FindResource(L"#3", e[12] | (e[13] << 8));
    ASSERT_TRUE(image.has_value());
    ico.append(reinterpret_cast<const char*>(e), 12);
    // A file entry is the group entry's first 12 bytes plus a 4-byte little-endian offset. The
    // offset counts the 6-byte header, 16 bytes per entry, then the images already appended. With
    // three images the first starts at 6 + 48 = 54.
    const std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * count + images.size());
    for (int b = 0; b < 4; ++b) ico.push_back(static_cast<char>((offset >> (8 * b)) & 0xFF));
    images.append(reinterpret_cast<const char*>(image->data()), image->size());
  }
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\app.ico", ico + images));
  EXPECT_TRUE(w->SetIconFromFile(L"C:\\app.ico"));
  // With only the header and entries written, the offsets point past the end of the file, so
  // SetIconFromFile refuses it.
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\app.ico", ico));  // images cut off
  EXPECT_FALSE(w->SetIconFromFile(L"C:\\app.ico"));
}

// Counts constructions and destructions in atomics, since payloads are made on the posting threads
// and freed on the UI thread or in a failed post.
struct Counted {
  static std::atomic<int> made, freed;
  explicit Counted(int v) : value(v) { ++made; }
  ~Counted() { ++freed; }
  int value;
};
std::atomic<int> Counted::made{0};
std::atomic<int> Counted::freed{0};

// Eight threads post counting payloads while the window handles them; the window goes away half
// way. Every payload is freed exactly once: by the handler that took it, by the queue for the
// window that went, or by the failed post (ASan would see a double free; the counts see a leak).
TEST_F(WindowTest, EveryPostedPayloadIsFreedOnce) {
  // Eight threads of 10000 posts give 80000 payloads. The handler runs only on the UI thread, so
  // the plain sum needs no lock.
  auto w = MainWindow();
  const HWND hwnd = w->GetHWND();
  std::atomic<int> handled{0}, refused{0};
  long long sum = 0;
  w->on_message = [&](Message& m) {
    if (auto p = m.TakePayload<Counted>()) {
      sum += p->value;
      // Half way the window goes, with messages still queued and posts still coming.
      if (++handled == 40000) w->DestroyWindow();
    }
  };
  // The threads spin on go so that all eight start posting together while the UI thread pumps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10000; ++i) {
        if (!PostOwned(hwnd, WM_USER + 16, std::make_unique<Counted>(t * 10000 + i))) {
          // A failed post reports 1400, as a post to a closed window does.
          EXPECT_EQ(GetLastError(), 1400u);
          ++refused;
        }
      }
    });
  }
  // The UI thread pumps until the handle stops resolving, which happens at the 40000th handled
  // payload. The posters are joined only after that, so their later posts meet a gone window.
  go = true;
  while (WindowFromHandle(hwnd)) driver.PumpUntilIdle();
  for (auto& t : threads) t.join();
  // Nothing is handled once the window goes, so exactly 40000 payloads are handled, and made equal
  // to freed shows that none leaked.
  EXPECT_EQ(handled.load(), 40000);
  EXPECT_EQ(Counted::made.load(), 80000);
  EXPECT_EQ(Counted::freed.load(), 80000);
  EXPECT_GT(refused.load() + (80000 - handled.load()), 0);
  EXPECT_GT(sum, 0);
}

TEST_F(WindowTest, PostedPayloadsArriveInOrderOnTheUiThread) {
  auto w = MainWindow();
  std::vector<int> seen;
  // Messages come from the poster thread, yet each must be handled on the thread running the test.
  const auto ui = std::this_thread::get_id();
  w->on_message = [&](Message& m) {
    EXPECT_EQ(std::this_thread::get_id(), ui);
    if (m.msg == WM_USER + 17) {
      auto p = m.TakePayload<std::string>();
      ASSERT_NE(p, nullptr);
      seen.push_back(std::stoi(*p));
    } else {
      seen.push_back(static_cast<int>(m.lparam));
      EXPECT_EQ(m.TakePayload<std::string>(), nullptr);  // none with a plain post
    }
  };
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      // Odd numbers travel as owned string payloads on WM_USER + 17 and even ones in the lparam of
      // plain WM_USER + 18 posts, so one queue must keep both kinds in posting order.
      if (i % 2) {
        PostOwned(w->GetHWND(), WM_USER + 17, std::make_unique<std::string>(std::to_string(i)));
      } else {
        PostMessage(w->GetHWND(), WM_USER + 18, 0, i);
      }
    }
  });
  // Joining first puts all 100 messages in the queue before one pump delivers them; seen must then
  // read 0 to 99.
  poster.join();
  driver.PumpUntilIdle();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(WindowTest, ModalBoxesEndWithTheirButtonsCode) {
  auto owner = MainWindow();
  for (auto [control, code] : {std::pair{L"confirm_btn", 1}, std::pair{L"cancel_btn", 2}, std::pair{L"close_btn", 8}}) {
    auto box = Box(owner->GetHWND());
    box->FindControl<Label>(L"confirm_btn")->SetText(L"退出");
    box->FindControl<Label>(L"cancel_btn")->SetText(L"取消");
    // Queues a click on that control as the answer to the next kBox modal loop; PendingAnswers at
    // the end shows that all three answers were used.
    driver.AnswerModal(kBox, control);
    EXPECT_EQ(box->ShowModal(), code);
    // Once the box is gone, its handle reads 0.
    EXPECT_EQ(box->GetHWND(), 0u);
  }
  EXPECT_EQ(driver.PendingAnswers(), 0u);
}

TEST_F(WindowTest, OwnerKeepsItsMessagesAndTimersUnderBoxesButTakesNoInput) {
  auto owner = MainWindow();
  auto* progress = owner->FindControl<Progress>(L"installing_progress");
  ASSERT_NE(progress, nullptr);
  // The owner's 50 ms timer keeps ticking under the boxes; the owner's events are not empty after
  // the 200 ms advance.
  owner->SetTimer(owner->FindControl<Control>(L"installing_card"), 1, 50);
  std::vector<std::wstring> order;
  owner->on_message = [&](Message& m) {
    order.push_back(L"owner:" + std::to_wstring(m.lparam));
    progress->SetValue(static_cast<int>(m.lparam));  // a progress update behind the box
  };
  auto first = Box(owner->GetHWND());
  std::unique_ptr<RecordingWindow> second;
  int second_result = -1;
  // The callback runs inside the first box's modal loop, so the posts, the click and the fake time
  // below all go through that loop.
  driver.OnModal(kBox, [&](WindowImplBase&) {
    for (int i = 1; i <= 3; ++i) PostMessage(owner->GetHWND(), WM_USER + 16, 0, i);
    owner->events.clear();
    // The owner was entered below the box's level, so this click is dropped.
    driver.Click(kMain, L"close_btn");
    driver.Advance(200);
    // Under the first box: the posts ran in order and the timer ticked; the click was dropped.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"owner:1", L"owner:2", L"owner:3"}));
    EXPECT_EQ(progress->GetValueForTesting(), 3);
    EXPECT_FALSE(owner->events.empty());
    EXPECT_TRUE(std::none_of(owner->events.begin(), owner->events.end(),
                             [](const std::wstring& e) { return e.starts_with(L"click"); }));
    // The second box is owned by the first; the inner OnModal runs in the nested loop.
    second = Box(first->GetHWND());
    driver.OnModal(kBox, [&](WindowImplBase&) {
      PostMessage(owner->GetHWND(), WM_USER + 16, 0, 4);
      driver.PumpUntilIdle();
      EXPECT_EQ(progress->GetValueForTesting(), 4);  // under a box over a box as well
      second->Close(2);
    });
    // Returns 2 once Close(2) ends the nested loop. Only then is the first box closed, so owner:4
    // lands in order before "second closed".
    second_result = second->ShowModal();
    order.push_back(L"second closed");
    first->Close(1);
  });
  EXPECT_EQ(first->ShowModal(), 1);
  EXPECT_EQ(second_result, 2);
  EXPECT_EQ(order, (std::vector<std::wstring>{L"owner:1", L"owner:2", L"owner:3", L"owner:4", L"second closed"}));
}

TEST_F(WindowTest, BoxEndedFromAnotherThread) {
  auto owner = MainWindow();
  auto box = Box(owner->GetHWND());
  bool asked = false;
  box->on_close = [&](bool& handled) {
    asked = true;
    handled = true;  // a user's close would be refused: the program's end is not asked
  };
  const HWND handle = box->GetHWND();
  std::thread ender;
  // The ending thread starts inside the modal loop and is joined after ShowModal returns. The box
  // ends with 5 without its OnClose being asked, so the refusing handler never runs.
  driver.OnModal(kBox, [&](WindowImplBase&) { ender = std::thread([&] { EXPECT_TRUE(EndModalForTesting(handle, 5)); }); });
  EXPECT_EQ(box->ShowModal(), 5);
  ender.join();
  EXPECT_FALSE(asked);
  EXPECT_EQ(box->GetHWND(), 0u);
  // A second end on the gone handle fails with the platform's invalid-handle error.
  EXPECT_FALSE(EndModalForTesting(handle, 5));
  EXPECT_EQ(GetLastError(), platform::kErrorInvalidWindowHandle);
}

TEST_F(WindowTest, BoxWhoseOwnerIsDestroyedEndsWithEight) {
  auto owner = MainWindow();
  auto box = Box(owner->GetHWND());
  // Destroying the owner from inside the box's loop ends the box with kModalClosedByOwner.
  driver.OnModal(kBox, [&](WindowImplBase&) { owner->DestroyWindow(); });
  EXPECT_EQ(box->ShowModal(), 8);
  EXPECT_EQ(owner->GetHWND(), 0u);
}

TEST_F(WindowTest, CreateFailsWithALogLineWithoutASkin) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> zip;
  };
  // Each case is a whole archive: none at all, bytes that are not a zip, and zips whose layout is
  // missing, cut short, names an unknown control or attribute, or gives the window no size.
  const std::vector<Case> cases = {
      {"no archive", {}},
      {"not a zip", {'<', 'h', 't', 'm', 'l', '>'}},
      {"layout missing", testing::MakeZip({{"other.xml", "<Window size=\"10,10\"><Label/></Window>"}})},
      {"layout does not parse", testing::MakeZip({{"kestru_install_ui.xml", "<Window size=\"10,10\"><Label"}})},
      {"unknown control", testing::MakeZip({{"kestru_install_ui.xml", "<Window size=\"10,10\"><Blink/></Window>"}})},
      {"unknown attribute", testing::MakeZip({{"kestru_install_ui.xml", "<Window size=\"10,10\"><Label colour=\"1\"/></Window>"}})},
      {"no size", testing::MakeZip({{"kestru_install_ui.xml", "<Window><Label/></Window>"}})},
  };
  for (const Case& c : cases) {
    platform::SetResourceZip(c.zip);
    RecordingWindow w(kMain, L"kestru_install_ui.xml");
    EXPECT_EQ(w.Create(0, L"t", WS_VISIBLE, 0), 0u) << c.what;
    // ShowModal on an object whose Create failed returns -1 at once.
    EXPECT_EQ(w.ShowModal(), -1) << c.what;
  }
  // The item is stored under an upper-case name and still found, so archive lookups ignore case.
  platform::SetResourceZip(testing::MakeZip({{"KESTRU_INSTALL_UI.XML", "<Window size=\"10,10\"><Label name=\"a\"/></Window>"}}));
  RecordingWindow w(kMain, L"kestru_install_ui.xml");
  EXPECT_NE(w.Create(0, L"t", 0, 0), 0u);  // item names without regard to case
}

TEST_F(WindowTest, HandlesStayBelowTwoToThe31AndUniqueAmongLiveWindows) {
  platform::SetResourceZip(testing::MakeZip({{"w.xml", "<Window size=\"10,10\"><Label/></Window>"}}));
  std::deque<std::unique_ptr<RecordingWindow>> live;
  std::set<HWND> live_handles;
  for (int i = 0; i < 1500; ++i) {
    auto w = std::make_unique<RecordingWindow>(kMain, L"w.xml");
    const HWND h = w->Create(0, L"t", 0, 0);
    ASSERT_NE(h, 0u) << i;
    EXPECT_LT(h, HWND{1} << 31);
    EXPECT_TRUE(live_handles.insert(h).second) << "handle " << h << " is a live window's";
    live.push_back(std::move(w));
    // At most 401 windows are alive at once, and dropping the oldest destroys it. A freed handle
    // may come back, but never one a live window still holds.
    if (live.size() > 400) {
      live_handles.erase(live.front()->GetHWND());
      live.pop_front();
    }
  }
}

// Every shown control of every layout lies within its parent.
TEST_F(WindowTest, NoControlLeavesItsContainer) {
  for (const auto& [cls, skin_file] :
       {std::pair{kMain, L"kestru_install_ui.xml"}, std::pair{kBox, L"kestru_install_messagebox.xml"},
        std::pair{L"kestrun_feedback_box", L"kestru_install_feedback_box.xml"}}) {
    const std::wstring skin = skin_file;  // a lambda below names it
    RecordingWindow w(cls, skin);
    ASSERT_NE(w.Create(0, L"t", 0, 0), 0u);
    // Layout runs before the walk. ForEach visits every control, skipping the root (which has no
    // parent) and hidden or floating controls.
    w.EnsureLayout();
    w.GetRoot()->ForEach([&](Control& c) {
      const Control* parent = c.GetParentForTesting();
      if (!parent || !c.IsShown() || c.IsFloat()) return;
      const Rect r = c.GetPos(), outer = parent->GetPos();
      EXPECT_TRUE(r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom)
          << platform::NarrowUtf8(skin) << " " << platform::NarrowUtf8(c.GetName()) << " [" << r.left << "," << r.top << ","
          << r.right << "," << r.bottom << "] outside [" << outer.left << "," << outer.top << "," << outer.right << ","
          << outer.bottom << "]";
    });
  }
}

TEST_F(WindowTest, BoxesAnswerEnterEscAndTab) {
  auto owner = MainWindow();
  struct Case {
    std::vector<Key> keys;
    int code;
  } cases[] = {
      {{Key::kEnter}, 1},                                              // the default button
      {{Key::kEscape}, 8},                                             // the close button
      {{Key::kTab, Key::kTab, Key::kTab, Key::kTab, Key::kTab, Key::kEnter}, 2},  // to cancel_btn
      {{Key::kTab, Key::kEnter}, 8},                                   // close_btn comes first
  };
  // Each case makes a new box and answers it by keys. Enter presses the default confirm_btn (1)
  // and Esc presses close_btn (8). Five Tabs reach cancel_btn (2), while one Tab lands on
  // close_btn, first in tab order (8).
  for (const Case& c : cases) {
    auto box = Box(owner->GetHWND());
    box->FindControl<Label>(L"confirm_btn")->SetText(L"退出");
    box->FindControl<Label>(L"cancel_btn")->SetText(L"取消");
    driver.OnModal(kBox, [&](WindowImplBase&) {
      // The owner sits below the box's level, so its Enter is dropped, and owner->events is still
      // empty after all four cases.
      driver.Press(kMain, Key::kEnter);  // the owner under the box takes no keys
      for (Key k : c.keys) driver.Press(kBox, k);
    });
    EXPECT_EQ(box->ShowModal(), c.code);
  }
  EXPECT_TRUE(owner->events.empty());
  // Links show the hand.
  EXPECT_TRUE(owner->FindControl<Control>(L"agreement_label")->HasHandCursor());
  EXPECT_FALSE(owner->FindControl<Control>(L"install_btn")->HasHandCursor());
}

// The box's button row centres its buttons as a group: both stand in the middle of the box, and so
// does the confirm button alone, as the box code leaves it (cancel hidden, the padding the code sets).
TEST_F(WindowTest, ARowCentresItsShownButtons) {
  auto box = Box(0);
  auto* confirm = box->FindControl<Button>(L"confirm_btn");
  auto* cancel = box->FindControl<Button>(L"cancel_btn");
  box->EnsureLayout();
  const int middle = box->GetClientRect().Width() / 2;
  // Confirm's left edge and cancel's right edge are centred on the middle, with 8 pixels between
  // the buttons, so the row centres the pair as one group.
  EXPECT_EQ((confirm->GetPos().left + cancel->GetPos().right) / 2, middle);
  EXPECT_EQ(cancel->GetPos().left - confirm->GetPos().right, 8);
  cancel->SetVisible(false);
  confirm->SetPadding(Padding{196, 0, 0, 0});
  box->EnsureLayout();
  EXPECT_EQ((confirm->GetPos().left + confirm->GetPos().right) / 2, middle);
  EXPECT_EQ(confirm->GetPos().Width(), 112);
  // The feedback link keeps its place at the left.
  EXPECT_EQ(box->FindControl<Control>(L"feedback_icon")->GetPos().left, 32);
}

// Rounded corners are cut out (transparent) and the border follows the edge round them.
TEST_F(WindowTest, BoxesHaveRoundedCornersAndABorder) {
  auto box = Box(0);
  const Surface shot = box->Screenshot();
  ASSERT_NE(shot, nullptr);
  // Reads one pixel: each row starts pitch bytes after the one before, and each pixel is one Argb
  // whose top byte is alpha.
  const auto at = [&](int x, int y) {
    return reinterpret_cast<const Argb*>(static_cast<const std::uint8_t*>(shot->pixels) + y * shot->pitch)[x];
  };
  const int w = shot->w, h = shot->h;
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 2, h - 1}}) {
    EXPECT_EQ(at(x, y) >> 24, 0u) << x << "," << y;
  }
  constexpr Argb kBorder = 0xFFDCDFE6;
  // The edge midpoints and the diagonal pixels (1,1) and (w-2,h-2) take the border colour, which
  // follows the curve inside the cut corners.
  for (const auto& [x, y] : {std::pair{2, 0}, {w / 2, 0}, {0, h / 2}, {w - 1, h / 2}, {w / 2, h - 1}, {1, 1}, {w - 2, h - 2}}) {
    EXPECT_EQ(at(x, y), kBorder) << x << "," << y;
  }
  EXPECT_NE(at(w / 2, h / 2), kBorder);
}

TEST_F(WindowTest, CallsOffTheUiThreadAreRefusedWithAnError) {
  auto w = MainWindow();
  auto* button = w->FindControl<Label>(L"install_btn");
  const std::wstring before = button->GetText();
  std::uint32_t error = 0;
  // made starts at 1, so a 0 afterwards can only come from the refused Create, whose error is the
  // one read last.
  HWND made = 1;
  std::thread([&] {
    button->SetText(L"x");
    w->SetTimer(button, 7, 10);
    w->ResizeClient(100, 100);
    RecordingWindow other(kBox, L"kestru_install_messagebox.xml");
    made = other.Create(0, L"other", 0, 0);
    error = GetLastError();
  }).join();
  // Each refused call left nothing behind: the text is unchanged, the width is still 664, and
  // timer 7 never fires in 100 ms.
  EXPECT_EQ(button->GetText(), before);
  EXPECT_EQ(w->GetClientRect().Width(), 664);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(error, kErrorWrongThread);
  driver.Advance(100);
  EXPECT_TRUE(std::none_of(w->events.begin(), w->events.end(), [](const std::wstring& e) { return e.starts_with(L"timer"); }));
}

}  // namespace
}  // namespace ui::toolkit
