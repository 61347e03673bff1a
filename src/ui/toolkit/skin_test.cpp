// The embedded skins against what the installer's windows expect of them: every control the code
// looks up, with its type, first state, text and size, and the images the code and layouts name.
#include <algorithm>

#include <gtest/gtest.h>

#include <SDL2/SDL_ttf.h>

#include <pugixml.hpp>

#include "platform/resource_zip.h"
#include "platform/text.h"
#include "ui/toolkit/fonts.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::toolkit {
namespace {

using testing::Driver;
using testing::RecordingWindow;

// One row of a control table: the control's name, its TypeName, its visibility, enabled and
// selected states, and text and size checks that can each be skipped.
struct Expected {
  const wchar_t* name;
  const char* type;
  bool visible;
  bool enabled;
  // Read sets this only from an Option, so every row for a non-Option control expects false.
  bool selected;
  const wchar_t* text;  // null: not checked
  // 0 skips the check, so a width of zero can never be asserted; height works the same way.
  int width;            // 0: not checked
  int height;
};

// Looks up the newest window of class cls through the driver and checks each row against it. Type,
// visibility and enabled state come straight from the control. Selection, text and position come
// through Driver::Read, which lays the window out first, so sizes are measured after layout. The
// ASSERTs return from CheckTable only, so a missing window or control ends the table at that row
// while the calling test goes on.
void CheckTable(Driver& driver, const wchar_t* cls, const std::vector<Expected>& table) {
  WindowImplBase* w = driver.FindWindow(cls);
  ASSERT_NE(w, nullptr);
  for (const Expected& e : table) {
    // Each failure below is labelled with the row's control name.
    SCOPED_TRACE(platform::NarrowUtf8(e.name));
    Control* c = w->FindControlByName(e.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->TypeName(), e.type);
    // The control's own IsVisible flag is compared here, not the shown field that Read fills from
    // IsShown.
    EXPECT_EQ(c->IsVisible(), e.visible);
    EXPECT_EQ(c->IsEnabled(), e.enabled);
    const auto state = driver.Read(cls, e.name);
    EXPECT_EQ(state.selected, e.selected);
    if (e.text) {
      EXPECT_EQ(state.text, e.text);
    }
    if (e.width) {
      EXPECT_EQ(state.pos.Width(), e.width);
    }
    if (e.height) {
      EXPECT_EQ(state.pos.Height(), e.height);
    }
  }
}

// Switches to the embedded skins in headless mode before each test. The driver member is built
// when the fixture is constructed, before SetUp runs, so it has already adopted the thread and
// installed its clock and idle hook.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseEmbeddedSkinsHeadless(); }
  Driver driver;
};

// Creates the main window from its layout and checks its client size, maximum size, caption height
// and the first state of every named control. It then checks details the table cannot hold: a
// control that must be absent, the background image, the progress range and the order of the
// consent row.
TEST_F(SkinTest, InstallerWindowHasEveryControlInItsFirstState) {
  RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_NE(window.Create(0, L"CorvaneLumora", 0x86C80000, 0), 0u);
  EXPECT_EQ(window.GetClientRect(), (Rect{0, 0, 664, 480}));
  EXPECT_EQ(window.MaxSize(), (Rect{0, 0, 664, 588}));
  EXPECT_EQ(window.CaptionHeight(), 48);
  EXPECT_FALSE(window.IsVisible());  // the style has no WS_VISIBLE
  CheckTable(driver, L"kestrun_install",
             {
                 {L"main_card", "VerticalLayout", true, true, false, nullptr, 664, 480},
                 {L"display_card", "VerticalLayout", true, true, false, nullptr, 664, 355},
                 {L"title_tag_label", "Label", true, true, false, nullptr, 0, 0},
                 {L"service_notice_label", "Label", true, true, false, L"本页面由CorvaneLumora提供服务", 0, 0},
                 {L"mini_btn", "Button", true, true, false, nullptr, 16, 16},
                 {L"close_btn", "Button", true, true, false, nullptr, 16, 16},
                 {L"main_display_card", "VerticalLayout", true, true, false, nullptr, 664, 323},
                 {L"main_logo_card", "HorizontalLayout", true, true, false, nullptr, 0, 0},
                 {L"main_logo_tag_label", "Label", true, true, false, nullptr, 0, 0},
                 {L"app_logo_card", "VerticalLayout", false, true, false, nullptr, 0, 0},
                 {L"app_label", "Label", true, true, false, nullptr, 96, 96},
                 {L"app_install_name_label", "Label", true, true, false, L"", 0, 0},
                 {L"app_install_tips_label", "Label", true, true, false, L"", 0, 0},
                 {L"install_btn", "Button", true, false, false, L"立即安装", 240, 48},
                 {L"complete_btn", "Button", false, true, false, L"安装完成", 0, 0},
                 {L"installing_display_card", "VerticalLayout", false, true, false, nullptr, 0, 0},
                 {L"carousel_0_btn", "Button", true, true, false, nullptr, 0, 0},
                 {L"carousel_1_btn", "Button", true, true, false, nullptr, 0, 0},
                 {L"carousel_2_btn", "Button", true, true, false, nullptr, 0, 0},
                 {L"carousel_3_btn", "Button", true, true, false, nullptr, 0, 0},
                 {L"install_start_card", "HorizontalLayout", true, true, false, nullptr, 664, 0},
                 {L"authorize_option", "Option", true, true, false, nullptr, 16, 16},
                 {L"agreement_label", "Button", true, true, false, L"用户协议", 0, 0},
                 {L"policy_label", "Button", true, true, false, L"隐私条款", 0, 0},
                 {L"expand_btn", "Button", true, true, false, nullptr, 16, 16},
                 {L"expand_label", "Button", true, true, false, L"自定义安装", 0, 0},
                 {L"custom_install_card", "VerticalLayout", false, true, false, nullptr, 0, 0},
                 {L"browse_label", "Label", true, true, false, L"安装位置：", 0, 0},
                 {L"browse_layout", "HorizontalLayout", true, true, false, nullptr, 0, 0},
                 {L"install_path_edit", "Edit", true, false, false, nullptr, 0, 0},
                 {L"browse_btn", "Button", true, true, false, L"浏览", 0, 0},
                 {L"disk_label", "Label", true, true, false, nullptr, 0, 0},
                 {L"space_info_layout", "HorizontalLayout", true, true, false, nullptr, 0, 0},
                 {L"need_space_label", "Label", true, true, false, nullptr, 0, 0},
                 {L"left_space_label", "Label", true, true, false, nullptr, 0, 0},
                 {L"options_panel", "HorizontalLayout", true, true, false, nullptr, 0, 0},
                 {L"start_menu_option", "Option", true, true, true, L"添加到快捷启动栏", 0, 0},
                 {L"desktop_link_option", "Option", true, true, true, L"添加到桌面快捷方式", 0, 0},
                 {L"auto_start_option", "Option", true, true, true, L"开机自启动", 0, 0},
                 {L"installing_card", "VerticalLayout", false, true, false, nullptr, 0, 0},
                 {L"installing_precent_label", "Label", true, true, false, L"0.00% 正在下载，请稍候...", 0, 0},
                 {L"feedback_icon", "Button", true, true, false, nullptr, 0, 0},
                 {L"feedback_label", "Button", true, true, false, L"加频道反馈", 0, 0},
                 {L"installing_progress", "Progress", true, true, false, nullptr, 0, 0},
                 {L"installing_brand_hint", "Label", true, true, false, nullptr, 0, 0},
             });
  // The control must not exist in this layout at all; being hidden is not enough.
  EXPECT_EQ(window.FindControl<Control>(L"install_complete_card"), nullptr);
  // The background image is read back as the same path string the layout names.
  EXPECT_EQ(driver.Read(L"kestrun_install", L"main_card").bk_image, L"img/bkg_main.png");
  auto* progress = window.FindControl<Progress>(L"installing_progress");
  EXPECT_EQ(progress->GetMinValueForTesting(), 0);
  EXPECT_EQ(progress->GetMaxValueForTesting(), 100);
  // The consent line reads in this order.
  auto* consent = window.FindControl<Container>(L"install_start_card");
  // Each child of the consent row is named by its text when it is a Label with non-empty text, and
  // by its control name otherwise. A text label with no name therefore appears by its text. The
  // Buttons in the row appear by text as well, because Read and this loop both take text through
  // the Label cast.
  std::vector<std::wstring> line;
  for (std::size_t i = 0; i < consent->GetCountForTesting(); ++i) {
    auto* label = dynamic_cast<Label*>(consent->GetItemAtForTesting(i));
    line.push_back(label && !label->GetText().empty() ? label->GetText() : consent->GetItemAtForTesting(i)->GetName());
  }
  EXPECT_EQ(line, (std::vector<std::wstring>{L"authorize_option", L"阅读并同意", L"用户协议", L"隐私条款", L"expand_btn", L"自定义安装"}));
}

// Shows the custom install card. For each set of hidden rows, it resizes the window to the height
// the size table gives and checks two things: the card reaches the window's bottom, and the
// remaining rows stay centred in the card.
TEST_F(SkinTest, CustomInstallHeightsFollowTheRowsThatAreShown) {
  RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_NE(window.Create(0, L"t", 0, 0), 0u);
  window.FindControl<Control>(L"custom_install_card")->SetVisible(true);
  window.ResizeClient(664, 596);  // above the skin's maximum: the program may
  EXPECT_EQ(window.GetClientRect(), (Rect{0, 0, 664, 596}));
  // Each row that the window hides gives back what the size table takes away: the rows left stand
  // in the middle of the card with a margin of 16 to 32 above and below.
  struct Row {
    // Up to two rows are hidden together, and null entries are skipped.
    const wchar_t* hidden[2];
    int height;
  };
  // Worked heights: with all rows shown the height is 596. Hiding options_panel or
  // space_info_layout alone gives 580, which is 16 less. Hiding both browse rows gives 544, which
  // is 52 less.
  for (const Row& row : {Row{{nullptr, nullptr}, 596}, Row{{L"options_panel", nullptr}, 580},
                         Row{{L"space_info_layout", nullptr}, 580}, Row{{L"browse_label", L"browse_layout"}, 596 - 52}}) {
    SCOPED_TRACE(row.height);
    for (const wchar_t* name : row.hidden) {
      if (name) window.FindControl<Control>(name)->SetVisible(false);
    }
    window.ResizeClient(664, row.height);
    window.EnsureLayout();
    const Rect card = window.FindControl<Control>(L"custom_install_card")->GetPos();
    EXPECT_EQ(card.bottom, row.height);
    // first and last become the top of the first visible row and the bottom of the last visible
    // row, in the listed top-to-bottom order.
    int first = 0, last = 0;
    for (const wchar_t* name : {L"browse_label", L"browse_layout", L"space_info_layout", L"options_panel"}) {
      Control* c = window.FindControl<Control>(name);
      if (!c->IsVisible()) continue;
      if (!first) first = c->GetPos().top;
      last = c->GetPos().bottom;
    }
    // These are the gaps between the card's edges and the visible rows. For example, a card from 0
    // to 100 whose rows span 24 to 76 gives 24 on each side, which passes all three checks.
    const int above = first - card.top, below = card.bottom - last;
    EXPECT_NEAR(above, below, 1);
    EXPECT_GE(std::min(above, below), 16);
    EXPECT_LE(std::max(above, below), 32);
    // The rows are shown again, so each case starts from all rows visible and hides only its own.
    for (const wchar_t* name : row.hidden) {
      if (name) window.FindControl<Control>(name)->SetVisible(true);
    }
  }
}

// Creates the message box and the feedback box with the flags the program uses. It checks their
// size, caption height, controls, the spacing of the buttons and the confirm text colour, and then
// lays out the one-button form.
TEST_F(SkinTest, MessageBoxAndFeedbackBoxAsTheWindowsUseThem) {
  RecordingWindow box(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml");
  ASSERT_NE(box.Create(0, L"t", 0x96C80000, 0x100), 0u);
  EXPECT_EQ(box.GetClientRect(), (Rect{0, 0, 464, 220}));
  EXPECT_EQ(box.CaptionHeight(), 32);
  EXPECT_TRUE(box.IsVisible());  // WS_VISIBLE shows it at once
  CheckTable(driver, L"kestrun_install_messagebox",
             {
                 {L"close_btn", "Button", true, true, false, nullptr, 16, 16},
                 {L"title_label", "Label", true, true, false, L"", 0, 0},
                 {L"content_label", "Label", true, true, false, L"", 0, 78},
                 {L"feedback_icon", "Button", true, true, false, nullptr, 0, 0},
                 {L"feedback_label", "Button", true, true, false, L"加频道反馈", 0, 0},
                 {L"confirm_btn", "Button", true, true, false, L"", 112, 40},
                 {L"cancel_btn", "Button", true, true, false, L"", 112, 40},
             });
  EXPECT_EQ(box.FindControl<Label>(L"content_label")->IsWordWrapForTesting(), true);
  // In their row the two buttons are spaced by left padding: 86 before confirm and 8 before
  // cancel. With widths of 112 each, that takes 86 + 112 + 8 + 112 = 318 pixels.
  EXPECT_EQ(box.FindControl<Button>(L"confirm_btn")->GetPadding(), (Padding{86, 0, 0, 0}));
  EXPECT_EQ(box.FindControl<Button>(L"cancel_btn")->GetPadding(), (Padding{8, 0, 0, 0}));
  EXPECT_EQ(box.FindControl<Button>(L"confirm_btn")->GetTextColorForTesting(), 0xFFFFFFFFu);
  // The one-button form: confirm centred under the text.
  box.FindControl<Control>(L"cancel_btn")->SetVisible(false);
  box.FindControl<Control>(L"confirm_btn")->SetPadding(Padding{196, 0, 0, 0});
  box.EnsureLayout();
  const Rect confirm = box.FindControl<Control>(L"confirm_btn")->GetPos();
  // Confirm must stay at least 32 pixels clear of the 464-pixel box's right edge, so its right
  // edge may be at most 432.
  EXPECT_LE(confirm.right, 464 - 32);

  // The feedback box reuses names such as close_btn and content_label. Each table is checked
  // against its own window class, so the names do not clash.
  RecordingWindow feedback(L"kestrun_install_feedback_box", L"kestru_install_feedback_box.xml");
  ASSERT_NE(feedback.Create(0, L"t", 0x96C80000, 0x100), 0u);
  EXPECT_EQ(feedback.GetClientRect(), (Rect{0, 0, 474, 220}));
  CheckTable(driver, L"kestrun_install_feedback_box",
             {
                 {L"close_btn", "Button", true, true, false, nullptr, 16, 16},
                 {L"joinkw_btn", "Button", true, true, false, L"加频道反馈", 0, 0},
                 {L"forum_btn", "Button", true, true, false, L"去论坛反馈", 0, 0},
                 {L"diagnosis_option", "Option", true, true, true, L"复制诊断信息到剪切板", 0, 0},
                 {L"content_label", "Label", true, true, false,
                  L"若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。", 0, 0},
                 {L"title_label", "Label", true, true, false, L"问题反馈或建议", 0, 0},
             });
}

// Every image path that the code and layouts name must be in the resource archive and must decode
// under the configured image limits. The four layouts must be present too.
TEST_F(SkinTest, ArchiveHoldsEveryImageTheWindowsAskFor) {
  const platform::ResourceZip* zip = platform::GetResourceZip();
  ASSERT_NE(zip, nullptr);
  for (const char* name :
       {"img/bkg_message.png", "img/main_btn_normal.png", "img/main_btn_disable.png", "img/main_app_btn_normal.png",
        "img/main_app_btn_hover.png", "img/main_app_btn_disable.png", "img/app_logo.png", "img/sdk_lmr.png",
        "img/bkg_custom_install.png", "img/bkg_main.png", "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png",
        "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png", "img/carousel_enable_btn.png",
        "img/carousel_disable_btn.png", "img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png",
        "img/carousel_3.png"}) {
    SCOPED_TRACE(name);
    // A missing entry yields no value, and a present but undecodable entry makes DecodeImage
    // return null.
    const auto bytes = zip->ReadItem(name);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(DecodeImage(*bytes, ImageLimitsFromSettings()), nullptr);
  }
  for (const char* layout : {"kestru_install_ui.xml", "kestru_install_messagebox.xml", "kestru_install_feedback_box.xml",
                             "kestru_folder_picker.xml"}) {
    EXPECT_TRUE(zip->HasItem(layout)) << layout;
  }
}

// Gradients of the art come out as gradients: along the axis each pixel is the blend of the two
// stops at its place (not one line of the first colour and then the last one).
TEST_F(SkinTest, GradientsBlendAlongTheirAxis) {
  // One gradient probe: the image, its axis, the fixed column or row to sample, where the gradient
  // starts and how long it runs, and its two end colours.
  struct Case {
    const char* image;
    bool vertical;
    int across;  // the column (vertical) or row crossed, clear of other shapes
    int from, length;
    Argb start, end;
  } cases[] = {
      {"img/bkg_main.png", true, 300, 0, 355, 0xFF1F5FD6, 0xFF3C8CF7},
      {"img/bkg_custom_install.png", true, 300, 0, 355, 0xFF1F5FD6, 0xFF3C8CF7},
      {"img/bkg_message.png", true, 200, 0, 72, 0xFFE8F0FE, 0xFFFFFFFF},
      {"img/app_logo.png", true, 20, 0, 96, 0xFF6A5CFF, 0xFF2E7CF6},
      {"img/main_btn_normal.png", false, 24, 0, 240, 0xFFFF8A1F, 0xFFFFB020},
  };
  // Extracts one 8-bit channel of an ARGB value. Shifts 0, 8 and 16 give blue, green and red, and
  // alpha at 24 is not checked.
  const auto channel = [](Argb c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto bytes = platform::GetResourceZip()->ReadItem(c.image);
    ASSERT_TRUE(bytes.has_value());
    const Surface image = DecodeImage(*bytes, ImageLimitsFromSettings());
    ASSERT_NE(image, nullptr);
    // Pixels are read as 32-bit words. The pitch is in bytes, so dividing it by 4 gives the number
    // of words per row.
    const auto* pixels = static_cast<const Argb*>(image->pixels);
    const int stride = image->pitch / 4;
    // Three samples are taken: 24 in from each end and the midpoint. For bkg_main these are rows
    // 24, 177 and 331.
    for (const int at : {c.from + 24, c.from + c.length / 2, c.from + c.length - 24}) {
      // A vertical gradient changes down the rows, so at is the row and across is the column. A
      // horizontal gradient swaps them.
      const Argb got = c.vertical ? pixels[at * stride + c.across] : pixels[c.across * stride + at];
      // t is taken at the pixel centre. For bkg_main at row 177, t = 177.5 / 355 = 0.5, so red
      // should be 31 + 0.5 × (60 − 31) = 45.5.
      const double t = (at - c.from + 0.5) / c.length;
      for (const int shift : {0, 8, 16}) {
        const double want = channel(c.start, shift) + t * (channel(c.end, shift) - channel(c.start, shift));
        EXPECT_NEAR(channel(got, shift), want, 4.0) << "at " << at << " channel " << shift;
      }
    }
  }
}

// Every text the installer shows has a glyph in the configured font: no empty boxes.
TEST_F(SkinTest, EveryTextHasGlyphs) {
  // These are the strings the program shows from code. They include format patterns whose {}
  // fields are checked as literal characters, so the braces and the fixed text around them must
  // have glyphs.
  std::vector<std::wstring> texts = {
      L"0.00% 正在下载，请稍候...", L"{:.2f}% 正在下载{}，请稍候...", L"{}安装器", L"{}安装失败",
      L"{}将为您在电脑上启动手机软件，请稍候", L"{}开始下载", L"下载提示", L"剩余{}", L"可用空间{}", L"所需剩余空间{}",
      L"取消", L"取消安装", L"安装", L"运行", L"安装{}，在电脑端使用{}", L"安装完成", L"安装建议", L"完成",
      L"已为你取消安装", L"当前设备无法运行软件，期待您再次回来", L"提示", L"期待您再次回来",
      L"检测到Lumora引擎已在运行中，请稍候", L"检测到有另一安装进程运行中。", L"确定", L"确定要退出安装{}程序吗？",
      L"确认", L"退出", L"退出安装", L"环境检测不支持", L"请重新安装", L"请重新安装，错误码{}",
      L"该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验",
      L"该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
      L"Android子系统", L"KW小程序组件", L"Lumora组件", L"Talkiv小程序组件", L"云游戏组件", L"虚拟化组件",
      L"安装失败，请重新尝试下载", L"安装失败，请重试", L"正在{}{}，请稍候...", L"正在启动虚拟化组件，请稍候...",
      L"网络下载失败，请检查网络后重新安装", L"CorvaneLumora", L"SSD", L"HDD",
      L"Kestrun｜Powered by Lumora for ARM64", L"Kestrun｜Powered by Lumora",
      L"此电脑", L"选择文件夹", L"上一级", L"D:\\Games\\Kestrun"};
  // And every text of every layout.
  for (const char* layout : {"kestru_install_ui.xml", "kestru_install_messagebox.xml", "kestru_install_feedback_box.xml",
                             "kestru_folder_picker.xml"}) {
    // Every element carrying a text attribute in the four layouts is added, found by an XPath
    // search over the whole document.
    const auto xml = platform::GetResourceZip()->ReadItem(layout);
    ASSERT_TRUE(xml.has_value());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml->data(), xml->size()));
    for (const pugi::xpath_node& n : doc.select_nodes("//*[@text]")) {
      texts.push_back(platform::WidenUtf8(n.node().attribute("text").value()));
    }
  }
  for (bool bold : {false, true}) {
    // The regular and bold forms of the same face at size 14 are each opened and checked
    // separately.
    TTF_Font* font = OpenFont(FontSpec{L"微软雅黑", 14, bold});
    ASSERT_NE(font, nullptr);
    for (const std::wstring& text : texts) {
      // Each wchar_t is looked up as one code point, and only the plain space is exempt.
      for (wchar_t c : text) {
        EXPECT_TRUE(c == L' ' || TTF_GlyphIsProvided32(font, static_cast<Uint32>(c)))
            << "no glyph for U+" << std::hex << static_cast<unsigned>(c) << " in " << platform::NarrowUtf8(text);
      }
    }
  }
}

}  // namespace
}  // namespace ui::toolkit
