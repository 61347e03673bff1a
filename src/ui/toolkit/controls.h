// The control tree of a skinned window. Controls belong to the window's UI thread; every call that
// reads or changes one checks that it runs there. A hidden control (or one below a hidden
// container) takes no space in its layout and, like a disabled one, takes no click.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui::toolkit {

class Painter;
class WindowImplBase;

using Argb = std::uint32_t;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Rect&) const = default;
};

// Space around a control (outer margin) or inside it (text padding, container inset).
struct Padding {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Padding&) const = default;
};

enum class Align { kNear, kCenter, kFar };

// How a background image covers its control: stretched over it; at its own size from the top left
// (cut at the control's edges, the rest left to the colour); or in nine pieces, the corners of the
// slice's widths kept, the edges stretched along and the middle both ways.
enum class BkMode { kStretch, kNone, kNineSlice };

// The keys the windows answer.
enum class Key { kEscape, kEnter, kTab, kUp, kDown, kPageUp, kPageDown, kHome, kEnd, kBackspace };

class Control {
 public:
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  Control() = default;

  // The skin element name of this kind of control.
  virtual std::string_view TypeName() const { return "Control"; }
  // Sets an attribute of the skin; false when the kind of control has no such attribute or the
  // value does not parse.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  const std::wstring& GetName() const;
  Control* GetParentForTesting() const;

  int GetFixedWidth() const;
  int GetFixedHeight() const;
  Padding GetPadding() const;
  void SetPadding(Padding padding);
  // A floating control is placed at its offset inside the parent instead of by the layout.
  bool IsFloat() const;
  Rect GetPos() const;

  bool IsVisible() const;  // its own flag
  bool IsShown() const;    // its own flag and its containers' flags
  void SetVisible(bool visible);
  bool IsEnabled() const;
  void SetEnabled(bool enabled);

  const std::wstring& GetBkImageForTesting() const;
  void SetBkImage(std::wstring image);

  // The deepest shown control at the point that takes clicks (enabled and clickable), or null.
  virtual Control* FindClickableAt(int x, int y);
  virtual bool IsClickable() const { return false; }
  // Mouse input routed by the window: hot (under the pointer), pushed, released over the control.
  virtual void SetHot(bool) {}
  virtual void SetPushed(bool) {}
  // What a click does: buttons notify "click", options notify and toggle.
  virtual void Activate() {}
  // Keyboard input while the control has the focus, and the wheel over it (steps, up positive);
  // true when taken.
  virtual bool OnKey(Key) { return false; }
  virtual bool OnText(std::wstring_view) { return false; }
  virtual bool OnWheel(int) { return false; }
  // The button Enter presses when the focus is on no other ("default" in the skin).
  bool IsDefault() const { return default_; }
  // The pointer over it is a hand ("cursor" "hand" in the skin: links).
  bool HasHandCursor() const { return hand_cursor_; }

  virtual void Layout(Rect pos);
  virtual void Paint(Painter& painter);
  // Calls `f` on this control and every control below it.
  virtual void ForEach(const std::function<void(Control&)>& f);

 protected:
  friend class Container;
  friend class WindowImplBase;
  // False, with a log line, off the UI thread: a change is then refused.
  bool CheckThread() const;
  void Invalidate() const;
  // False when the handler ended the window (the control may then be gone at the next loop).
  bool Notify(std::wstring_view type, std::uint64_t wparam = 0) const;
  void RelayoutWindow() const;

  std::wstring name_;
  Control* parent_ = nullptr;
  WindowImplBase* window_ = nullptr;
  int fixed_width_ = 0;   // 0: take what the layout gives
  int fixed_height_ = 0;
  Padding padding_;
  bool float_ = false;
  int float_x_ = 0, float_y_ = 0;
  Rect pos_;
  bool visible_ = true;
  bool enabled_ = true;
  Argb bk_color_ = 0;
  std::wstring bk_image_;
  BkMode bk_mode_ = BkMode::kStretch;
  Padding bk_slice_;
  bool default_ = false;
  bool hand_cursor_ = false;
};

class Label : public Control {
 public:
  std::string_view TypeName() const override { return "Label"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  const std::wstring& GetText() const;
  void SetText(std::wstring text);
  Argb GetTextColorForTesting() const;
  void SetTextColor(Argb colour);
  void SetDisabledTextColor(Argb colour);
  Padding GetTextPaddingForTesting() const;
  void SetTextPadding(Padding padding);
  bool IsWordWrapForTesting() const;

  void Paint(Painter& painter) override;

 protected:
  virtual Argb CurrentTextColor() const;

  std::wstring text_;
  Argb text_color_ = 0xFF000000;
  Argb disabled_text_color_ = 0xFFA9A9A9;
  Padding text_padding_;
  int font_ = -1;  // the skin's default font
  bool word_wrap_ = false;
  Align align_ = Align::kNear;
  Align valign_ = Align::kCenter;
};

class Button : public Label {
 public:
  Button() { align_ = Align::kCenter; }
  std::string_view TypeName() const override { return "Button"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  void SetNormalImage(std::wstring image);
  void SetHotImage(std::wstring image);
  void SetPushedImage(std::wstring image);
  void SetDisabledImage(std::wstring image);
  const std::wstring& GetNormalImageForTesting() const;
  const std::wstring& GetHotImageForTesting() const;
  const std::wstring& GetPushedImageForTesting() const;
  const std::wstring& GetDisabledImageForTesting() const;

  bool IsClickable() const override { return true; }
  void SetHot(bool hot) override;
  void SetPushed(bool pushed) override;
  void Activate() override;
  void Paint(Painter& painter) override;

 protected:
  Argb CurrentTextColor() const override;
  // The image of the current state.
  virtual const std::wstring& StateImage() const;

  std::wstring normal_image_, hot_image_, pushed_image_, disabled_image_;
  Argb hot_text_color_ = 0;
  int image_width_ = 0, image_height_ = 0;  // 0: the image fills the control
  bool hot_ = false;
  bool pushed_ = false;
};

// A check box or radio button: notifies "click" before it toggles, then "selectchanged".
class Option : public Button {
 public:
  Option() { align_ = Align::kNear; }
  std::string_view TypeName() const override { return "Option"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  bool IsSelected() const;
  // Changes the state; with `notify`, a change sends "selectchanged". Selecting an option of a
  // group clears the other options of the group in the same window.
  void Selected(bool selected, bool notify = true);
  void Activate() override;

 protected:
  const std::wstring& StateImage() const override;

  bool selected_ = false;
  std::wstring selected_image_;
  std::wstring group_;
};

// A one-line text field, read-only unless the skin says "editable": then a click gives it the focus,
// typed text is added at its end, Backspace takes the last character and Enter notifies "return".
class Edit : public Label {
 public:
  std::string_view TypeName() const override { return "Edit"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsClickable() const override { return editable_; }
  bool OnKey(Key key) override;
  bool OnText(std::wstring_view text) override;

 private:
  bool editable_ = false;
};

class Progress : public Label {
 public:
  Progress() { align_ = Align::kCenter; }
  std::string_view TypeName() const override { return "Progress"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  int GetMinValueForTesting() const;
  int GetMaxValueForTesting() const;
  int GetValueForTesting() const;
  void SetValue(int value);
  void Paint(Painter& painter) override;

 private:
  int min_ = 0, max_ = 100, value_ = 0;
  std::wstring fore_image_;
  Argb fore_color_ = 0;
};

class Container : public Control {
 public:
  std::string_view TypeName() const override { return "Container"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  // Takes the child; it joins this container's window.
  Control* Add(std::unique_ptr<Control> child);
  std::size_t GetCountForTesting() const;
  Control* GetItemAtForTesting(std::size_t index) const;

  Control* FindClickableAt(int x, int y) override;
  void Layout(Rect pos) override;
  void Paint(Painter& painter) override;
  void ForEach(const std::function<void(Control&)>& f) override;

 protected:
  Rect Inner() const;
  void LayoutFloats();

  std::vector<std::unique_ptr<Control>> children_;
  Padding inset_;
  int child_padding_ = 0;
  bool centre_children_ = false;  // "childalign" "center"
};

class VerticalLayout : public Container {
 public:
  std::string_view TypeName() const override { return "VerticalLayout"; }
  void Layout(Rect pos) override;
};

class HorizontalLayout : public Container {
 public:
  std::string_view TypeName() const override { return "HorizontalLayout"; }
  void Layout(Rect pos) override;
};

// A list of text rows, one selectable. A click on a row selects it ("itemselect", with the row as
// wparam); a click on the selected row, or Enter, activates it ("itemactivate"). Rows beyond its
// height are reached by the wheel and by the arrow, page, Home and End keys, which move the
// selection and keep it in sight.
class List : public Control {
 public:
  std::string_view TypeName() const override { return "List"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  void RemoveAll();
  void AddItem(std::wstring text);
  std::size_t GetCount() const;
  const std::wstring& GetItemText(std::size_t index) const;
  int GetCurSel() const;  // -1: none
  void SelectItem(int index, bool notify = true);
  int ItemAt(int x, int y) const;
  // Scrolls so that the row is in sight.
  void EnsureVisible(int index);

  bool IsClickable() const override { return true; }
  void Activate() override;
  bool OnKey(Key key) override;
  bool OnWheel(int steps) override;
  void Layout(Rect pos) override;
  void Paint(Painter& painter) override;
  // The row of the last press, taken by Activate.
  void SetPressedRow(int row) { pressed_row_ = row; }

 private:
  int RowsInSight() const;
  void ScrollTo(int top_row);

  std::vector<std::wstring> items_;
  int cur_sel_ = -1;
  int top_row_ = 0;
  int pressed_row_ = -1;
  int item_height_ = 24;
  int font_ = -1;
  Argb text_color_ = 0xFF333333;
  Argb selected_bk_color_ = 0xFFCCE4FF;
};

// Parses "l,t,r,b", "#AARRGGBB" / "0xAARRGGBB", integers and booleans of skin attributes.
bool ParsePadding(std::string_view text, Padding& out);
bool ParseColour(std::string_view text, Argb& out);
bool ParseInt(std::string_view text, int& out);
bool ParseBool(std::string_view text, bool& out);

}  // namespace ui::toolkit
