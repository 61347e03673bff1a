/*
 * Implements the toolkit's controls: turning attribute strings into fields, painting through the
 * Painter, hit testing, and laying out child boxes. Attribute handling chains from a subclass to
 * its base, for example Button to Label to Control. Each level takes the names it knows, and false
 * means an unknown name or a value that does not parse. Setters check the UI thread, store the
 * value, and ask the owning window to repaint (Invalidate) or lay out again (RelayoutWindow); a
 * control without a window skips both. Containers own their children, give them their window in
 * Add and place them in Layout, and Notify tells callers whether the window's alive token still
 * holds after the handler ran.
 */
#include "ui/toolkit/controls.h"

#include <algorithm>
#include <charconv>

#include "platform/text.h"
#include "ui/toolkit/painter.h"
#include "ui/toolkit/ui_context.h"
#include "ui/toolkit/window.h"

namespace ui::toolkit {

// ---- attribute values ----

bool ParseInt(std::string_view text, int& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Spaces at either end are trimmed, but everything left must be the number. "12 " and " -3"
  // parse, while "12px", "", "+5" and values outside int's range fail. out changes only on
  // success.
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Needs exactly four comma-separated integers, taken in Padding's field order. "1,2,3" fails
// because the third part finds no comma before the last turn, and "1,2,3,4,5" fails because the
// last part still holds one.
bool ParsePadding(std::string_view text, Padding& out) {
  int v[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = text.find(',');
    if ((comma == std::string_view::npos) != (i == 3)) return false;
    if (!ParseInt(text.substr(0, comma), v[i])) return false;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  out = Padding{v[0], v[1], v[2], v[3]};
  return true;
}

// Takes a "#" or "0x" prefix followed by 6 or 8 hex digits. Six digits get an opaque top byte, so
// "#336699" becomes 0xFF336699; eight digits are taken as they are.
bool ParseColour(std::string_view text, Argb& out) {
  if (text.starts_with("#")) {
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  } else {
    return false;
  }
  if (text.size() != 8 && text.size() != 6) return false;
  Argb value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = text.size() == 6 ? (0xFF000000u | value) : value;
  return true;
}

// Only the exact words true and false, or 1 and 0, are accepted; case matters.
bool ParseBool(std::string_view text, bool& out) {
  if (text == "true" || text == "1") {
    out = true;
  } else if (text == "false" || text == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

namespace {
// Horizontal and vertical words map to the same three values, so "top" is accepted for align and
// "left" for valign alike.
bool ParseAlign(std::string_view text, Align& out) {
  if (text == "left" || text == "top") {
    out = Align::kNear;
  } else if (text == "center") {
    out = Align::kCenter;
  } else if (text == "right" || text == "bottom") {
    out = Align::kFar;
  } else {
    return false;
  }
  return true;
}

// Nothing is clamped: padding larger than the rect gives a right edge left of the left edge.
Rect Shrink(const Rect& r, const Padding& p) { return Rect{r.left + p.left, r.top + p.top, r.right - p.right, r.bottom - p.bottom}; }
}  // namespace

// ---- Control ----

bool Control::SetAttribute(std::string_view name, std::string_view value) {
  // Unknown names return false, as do values that fail to parse.
  if (name == "name") {
    name_ = platform::WidenUtf8(value);
    return true;
  }
  if (name == "width") return ParseInt(value, fixed_width_);
  if (name == "height") return ParseInt(value, fixed_height_);
  if (name == "padding") return ParsePadding(value, padding_);
  if (name == "visible") return ParseBool(value, visible_);
  if (name == "enabled") return ParseBool(value, enabled_);
  if (name == "bkcolor") return ParseColour(value, bk_color_);
  if (name == "bkimage") {
    bk_image_ = platform::WidenUtf8(value);
    return true;
  }
  if (name == "bkmode") {
    if (value == "stretch") bk_mode_ = BkMode::kStretch;
    else if (value == "none") bk_mode_ = BkMode::kNone;
    else if (value == "nine") bk_mode_ = BkMode::kNineSlice;
    else return false;
    return true;
  }
  if (name == "bkslice") return ParsePadding(value, bk_slice_);
  if (name == "default") return ParseBool(value, default_);
  if (name == "cursor") {
    if (value != "hand" && value != "arrow") return false;
    hand_cursor_ = value == "hand";
    return true;
  }
  if (name == "float") {
    Padding p;
    // "x,y" borrows ParsePadding by appending two zeros. "10,20" becomes "10,20,0,0", which gives
    // an offset of 10 across and 20 down from the parent's corner; a single number or three
    // numbers fail.
    if (!ParsePadding(std::string(value) + ",0,0", p)) return false;
    float_ = true;
    float_x_ = p.left;
    float_y_ = p.top;
    return true;
  }
  return false;
}

// A control with no window has no thread to check and passes; otherwise UiContext decides. Getters
// ignore the result and read the value anyway.
bool Control::CheckThread() const { return !window_ || UiContext::Get().CheckThread("a control"); }
void Control::Invalidate() const {
  if (window_) window_->InvalidateRect(pos_);
}
void Control::RelayoutWindow() const {
  if (window_) window_->NeedLayout();
}
// The window's handler may destroy the window, and this control with it. The alive token is copied
// before sending so it can still be read afterwards, and false tells the caller not to touch this
// control again.
bool Control::Notify(std::wstring_view type, std::uint64_t wparam) const {
  if (!window_) return false;
  const std::shared_ptr<const bool> alive = window_->AliveToken();
  window_->SendNotify(const_cast<Control*>(this), type, wparam);
  return *alive;
}

const std::wstring& Control::GetName() const {
  CheckThread();
  return name_;
}
Control* Control::GetParentForTesting() const { return parent_; }

int Control::GetFixedWidth() const {
  CheckThread();
  return fixed_width_;
}
int Control::GetFixedHeight() const {
  CheckThread();
  return fixed_height_;
}
Padding Control::GetPadding() const {
  CheckThread();
  return padding_;
}
void Control::SetPadding(Padding padding) {
  if (!CheckThread()) return;
  padding_ = padding;
  RelayoutWindow();
}
bool Control::IsFloat() const { return float_; }
Rect Control::GetPos() const {
  CheckThread();
  return pos_;
}

bool Control::IsVisible() const {
  CheckThread();
  return visible_;
}
// Walks up to the root: a control counts as shown only when it and every ancestor are visible,
// whatever its own flag says.
bool Control::IsShown() const {
  CheckThread();
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}
void Control::SetVisible(bool visible) {
  if (!CheckThread()) return;
  if (visible_ == visible) return;
  visible_ = visible;
  // Visibility changes the space that siblings get in a box, so the whole window is laid out
  // again, not just repainted.
  RelayoutWindow();
}
bool Control::IsEnabled() const {
  CheckThread();
  return enabled_;
}
void Control::SetEnabled(bool enabled) {
  if (!CheckThread()) return;
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Disabling also clears the hot and pushed state, so a control that is enabled again does not
  // come back lit or pressed.
  if (!enabled) {
    SetHot(false);
    SetPushed(false);
  }
  Invalidate();
}
const std::wstring& Control::GetBkImageForTesting() const {
  CheckThread();
  return bk_image_;
}
void Control::SetBkImage(std::wstring image) {
  if (!CheckThread()) return;
  bk_image_ = std::move(image);
  Invalidate();
}

// A hidden control, a point outside it, a control that is not clickable or a disabled one all
// answer null.
Control* Control::FindClickableAt(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  return IsClickable() && enabled_ ? this : nullptr;
}

void Control::Layout(Rect pos) { pos_ = pos; }

// The background colour is painted first, then the background image over it in the chosen mode and
// slice.
void Control::Paint(Painter& painter) {
  painter.FillRect(pos_, bk_color_);
  painter.DrawImage(bk_image_, pos_, bk_mode_, bk_slice_);
}

void Control::ForEach(const std::function<void(Control&)>& f) { f(*this); }

// ---- Label ----

bool Label::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "text") {
    text_ = platform::WidenUtf8(value);
    return true;
  }
  if (name == "textcolor") return ParseColour(value, text_color_);
  if (name == "disabledtextcolor") return ParseColour(value, disabled_text_color_);
  if (name == "textpadding") return ParsePadding(value, text_padding_);
  if (name == "font") return ParseInt(value, font_);
  if (name == "wordwrap") return ParseBool(value, word_wrap_);
  if (name == "align") return ParseAlign(value, align_);
  if (name == "valign") return ParseAlign(value, valign_);
  return Control::SetAttribute(name, value);
}

const std::wstring& Label::GetText() const {
  CheckThread();
  return text_;
}
void Label::SetText(std::wstring text) {
  if (!CheckThread()) return;
  text_ = std::move(text);
  Invalidate();
}
Argb Label::GetTextColorForTesting() const {
  CheckThread();
  return text_color_;
}
void Label::SetTextColor(Argb colour) {
  if (!CheckThread()) return;
  text_color_ = colour;
  Invalidate();
}
void Label::SetDisabledTextColor(Argb colour) {
  if (!CheckThread()) return;
  disabled_text_color_ = colour;
  Invalidate();
}
Padding Label::GetTextPaddingForTesting() const {
  CheckThread();
  return text_padding_;
}
void Label::SetTextPadding(Padding padding) {
  if (!CheckThread()) return;
  text_padding_ = padding;
  Invalidate();
}
bool Label::IsWordWrapForTesting() const { return word_wrap_; }

// A disabled control uses disabled_text_color_ in place of the normal colour.
Argb Label::CurrentTextColor() const { return enabled_ ? text_color_ : disabled_text_color_; }

void Label::Paint(Painter& painter) {
  Control::Paint(painter);
  painter.DrawText(text_, Shrink(pos_, text_padding_), font_, CurrentTextColor(), align_, valign_, word_wrap_);
}

// ---- Button ----

bool Button::SetAttribute(std::string_view name, std::string_view value) {
  // All four state images share one path: the pointer picks the field to fill.
  std::wstring* image = name == "normalimage"     ? &normal_image_
                        : name == "hotimage"      ? &hot_image_
                        : name == "pushedimage"   ? &pushed_image_
                        : name == "disabledimage" ? &disabled_image_
                                                  : nullptr;
  if (image) {
    *image = platform::WidenUtf8(value);
    return true;
  }
  if (name == "hottextcolor") return ParseColour(value, hot_text_color_);
  if (name == "imagesize") {
    Padding p;
    // "w,h" uses the same two-zero trick as float, and both numbers must be positive, so "0,16"
    // fails. A positive width makes Paint draw the state image at that size against the left edge,
    // centred vertically, instead of stretching it over the control.
    if (!ParsePadding(std::string(value) + ",0,0", p) || p.left <= 0 || p.top <= 0) return false;
    image_width_ = p.left;
    image_height_ = p.top;
    return true;
  }
  return Label::SetAttribute(name, value);
}

void Button::SetNormalImage(std::wstring image) {
  if (!CheckThread()) return;
  normal_image_ = std::move(image);
  Invalidate();
}
void Button::SetHotImage(std::wstring image) {
  if (!CheckThread()) return;
  hot_image_ = std::move(image);
  Invalidate();
}
void Button::SetPushedImage(std::wstring image) {
  if (!CheckThread()) return;
  pushed_image_ = std::move(image);
  Invalidate();
}
void Button::SetDisabledImage(std::wstring image) {
  if (!CheckThread()) return;
  disabled_image_ = std::move(image);
  Invalidate();
}
const std::wstring& Button::GetNormalImageForTesting() const { return normal_image_; }
const std::wstring& Button::GetHotImageForTesting() const { return hot_image_; }
const std::wstring& Button::GetPushedImageForTesting() const { return pushed_image_; }
const std::wstring& Button::GetDisabledImageForTesting() const { return disabled_image_; }

// Repaints only on a change, so repeated hover moves cost nothing.
void Button::SetHot(bool hot) {
  if (hot_ == hot) return;
  hot_ = hot;
  Invalidate();
}
void Button::SetPushed(bool pushed) {
  if (pushed_ == pushed) return;
  pushed_ = pushed;
  Invalidate();
}
void Button::Activate() { Notify(L"click"); }

Argb Button::CurrentTextColor() const {
  // A hot_text_color_ of zero counts as unset and falls back to the label's colours.
  if (enabled_ && hot_ && hot_text_color_) return hot_text_color_;
  return Label::CurrentTextColor();
}

// The order is disabled, then pushed, then hot, then normal. A state with an empty image falls
// through, so a button with only a normal image shows it in every state.
const std::wstring& Button::StateImage() const {
  if (!enabled_ && !disabled_image_.empty()) return disabled_image_;
  if (enabled_ && pushed_ && !pushed_image_.empty()) return pushed_image_;
  if (enabled_ && hot_ && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

void Button::Paint(Painter& painter) {
  Control::Paint(painter);
  if (image_width_ > 0) {
    // For example, a 40-high control with a 16-high image puts the image's top 12 pixels below the
    // control's top.
    const int top = pos_.top + (pos_.Height() - image_height_) / 2;
    painter.DrawImage(StateImage(), Rect{pos_.left, top, pos_.left + image_width_, top + image_height_});
  } else {
    painter.DrawImage(StateImage(), pos_);
  }
  // The text is drawn over the image whether or not an image size was given.
  painter.DrawText(text_, Shrink(pos_, text_padding_), font_, CurrentTextColor(), align_, valign_, word_wrap_);
}

// ---- Option ----

bool Option::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "selected") return ParseBool(value, selected_);
  if (name == "selectedimage") {
    selected_image_ = platform::WidenUtf8(value);
    return true;
  }
  if (name == "group") {
    group_ = platform::WidenUtf8(value);
    return true;
  }
  return Button::SetAttribute(name, value);
}

bool Option::IsSelected() const {
  CheckThread();
  return selected_;
}

// Selecting an option that has a group clears every other selected option of that group in the
// window, each with its own notification when notify is set. The other != this check keeps the
// sweep off this option, and deselecting never touches the others.
void Option::Selected(bool selected, bool notify) {
  if (!CheckThread()) return;
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (selected && !group_.empty() && window_ && window_->GetRoot()) {
    window_->GetRoot()->ForEach([&](Control& c) {
      auto* other = dynamic_cast<Option*>(&c);
      if (other && other != this && other->group_ == group_ && other->selected_) other->Selected(false, notify);
    });
  }
  // This option's selectchanged comes after those of the options it cleared.
  if (notify) Notify(L"selectchanged");
}


void Option::Activate() {
  // The click is told first, with the state before it; handlers rely on that order.
  if (!Notify(L"click")) return;
  // A grouped option only ever becomes selected by a click; clicking one that is already selected
  // changes nothing and sends no selectchanged. An ungrouped option toggles. Both paths use
  // Selected's default for notify.
  if (!group_.empty()) {
    Selected(true);
  } else {
    Selected(!selected_);
  }
}

// The selected image wins over every button state, the disabled one included.
const std::wstring& Option::StateImage() const {
  if (selected_ && !selected_image_.empty()) return selected_image_;
  return Button::StateImage();
}

// ---- Progress ----

bool Progress::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "min") return ParseInt(value, min_);
  if (name == "max") return ParseInt(value, max_);
  if (name == "value") return ParseInt(value, value_);
  if (name == "foreimage") {
    fore_image_ = platform::WidenUtf8(value);
    return true;
  }
  if (name == "forecolor") return ParseColour(value, fore_color_);
  return Label::SetAttribute(name, value);
}

int Progress::GetMinValueForTesting() const { return min_; }
int Progress::GetMaxValueForTesting() const { return max_; }
int Progress::GetValueForTesting() const {
  CheckThread();
  return value_;
}
void Progress::SetValue(int value) {
  if (!CheckThread()) return;
  // The value is clamped to the range whichever way round min and max were given: with min 0 and
  // max 100, 150 becomes 100.
  value_ = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
  Invalidate();
}

void Progress::Paint(Painter& painter) {
  Control::Paint(painter);
  // An empty or reversed range draws no bar, only the background and the text.
  if (max_ > min_) {
    Rect fore = pos_;
    // The filled width is width × (value − min) / (max − min), computed in 64 bits so that wide
    // bars with large ranges do not overflow int. For example, a bar 200 wide with value 30 in
    // 0..120 fills 50 pixels.
    fore.right = pos_.left + static_cast<int>(static_cast<long long>(pos_.Width()) * (value_ - min_) / (max_ - min_));
    painter.FillRect(fore, fore_color_);
    if (!fore_image_.empty() && fore.Width() > 0) painter.DrawImage(fore_image_, fore);
  }
  painter.DrawText(text_, Shrink(pos_, text_padding_), font_, CurrentTextColor(), align_, valign_, word_wrap_);
}

// ---- Container ----

bool Container::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "inset") return ParsePadding(value, inset_);
  if (name == "childpadding") return ParseInt(value, child_padding_);
  if (name == "childalign") {
    if (value != "center" && value != "near") return false;
    centre_children_ = value == "center";
    return true;
  }
  return Control::SetAttribute(name, value);
}

// The child must not be null. The added child's whole subtree takes this container's window, so
// controls built before being attached pick up the window once they are attached.
Control* Container::Add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  Control* added = child.get();
  children_.push_back(std::move(child));
  added->ForEach([this](Control& c) { c.window_ = window_; });
  RelayoutWindow();
  return added;
}

std::size_t Container::GetCountForTesting() const { return children_.size(); }
Control* Container::GetItemAtForTesting(std::size_t index) const { return index < children_.size() ? children_[index].get() : nullptr; }

Rect Container::Inner() const { return Shrink(pos_, inset_); }

Control* Container::FindClickableAt(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  // Later children are drawn over earlier ones, so they are asked first.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    // A hit inside a disabled container returns null and does not fall through to earlier
    // children; the container itself is never the answer.
    if (Control* hit = (*it)->FindClickableAt(x, y)) return enabled_ ? hit : nullptr;
  }
  return nullptr;
}

// Floating children ignore inset and padding. Each sits at its float offset from this container's
// outer corner with its fixed size, and one without fixed sizes gets an empty rect.
void Container::LayoutFloats() {
  for (auto& c : children_) {
    if (!c->float_) continue;
    const int x = pos_.left + c->float_x_, y = pos_.top + c->float_y_;
    c->Layout(Rect{x, y, x + c->fixed_width_, y + c->fixed_height_});
  }
}

// A plain container stacks every non-floating child over the same inner rect. Each child is shrunk
// by its own padding and, where it has a fixed size, cut to that size from the top-left corner.
void Container::Layout(Rect pos) {
  pos_ = pos;
  const Rect inner = Inner();
  for (auto& c : children_) {
    if (c->float_) continue;
    const Padding& p = c->padding_;
    Rect r = Shrink(inner, p);
    if (c->fixed_width_) r.right = r.left + c->fixed_width_;
    if (c->fixed_height_) r.bottom = r.top + c->fixed_height_;
    c->Layout(r);
  }
  LayoutFloats();
}

void Container::Paint(Painter& painter) {
  Control::Paint(painter);
  for (auto& c : children_) {
    // Hidden children are skipped. Later children paint over earlier ones, which is the order
    // FindClickableAt reverses.
    if (c->visible_) c->Paint(painter);
  }
}

// Visits the subtree in pre-order: a parent comes before its children.
void Container::ForEach(const std::function<void(Control&)>& f) {
  f(*this);
  for (auto& c : children_) c->ForEach(f);
}

namespace {
// Lays the shown, non-floating children of a box along one axis: fixed sizes first, the rest
// shared equally; hidden children take no space.
template <bool kVertical>
void LayoutLine(const Rect& inner, int child_padding, bool centre_children,
                std::vector<std::unique_ptr<Control>>& children) {
  auto main_size = [](const Control& c) { return kVertical ? c.GetFixedHeight() : c.GetFixedWidth(); };
  auto lead = [](const Padding& p) { return kVertical ? p.top : p.left; };
  auto trail = [](const Padding& p) { return kVertical ? p.bottom : p.right; };
  int fixed = 0, stretch = 0, count = 0;
  int first_lead = 0, last_trail = 0;
  for (auto& c : children) {
    if (!c->IsVisible() || c->IsFloat()) continue;
    const Padding p = c->GetPadding();
    fixed += lead(p) + trail(p);
    // A fixed size of 0 along the line means the child stretches.
    if (main_size(*c)) {
      fixed += main_size(*c);
    } else {
      ++stretch;
    }
    if (count == 0) first_lead = lead(p);
    last_trail = trail(p);
    ++count;
  }
  // The gaps count only between shown children.
  if (count > 1) fixed += child_padding * (count - 1);
  const int length = kVertical ? inner.Height() : inner.Width();
  const int room = length - fixed;
  // Children without a fixed size split what is left equally, rounding down and never below 0.
  // With 301 pixels of room and 2 stretchers, each gets 150 and one pixel stays empty at the end.
  const int share = stretch ? std::max(0, room / stretch) : 0;
  int cursor = kVertical ? inner.top : inner.left;
  // Shown children all of a fixed size are centred along the line as a group, from the first one's
  // box to the last one's: the paddings at the two ends are set aside, so the line stays centred
  // whichever of its children are hidden.
  if (centre_children && count > 0 && stretch == 0) {
    // group is the span from the first child's box to the end of the last one's. For example,
    // length 300, two 50-wide children, child_padding 10 and paddings of 5 on each side give fixed
    // 130 and group 120. The cursor then moves (300−120)/2 − 5 = 85, so the first box starts at 90
    // and the last ends at 210.
    const int group = fixed - first_lead - last_trail;
    cursor += std::max(0, (length - group) / 2) - first_lead;
  }
  for (auto& c : children) {
    if (c->IsFloat()) continue;
    // A hidden child gets an empty rect, so it is neither painted nor hit.
    if (!c->IsVisible()) {
      c->Layout(Rect{});
      continue;
    }
    const Padding p = c->GetPadding();
    const int size = main_size(*c) ? main_size(*c) : share;
    Rect r;
    if (kVertical) {
      cursor += p.top;
      r.left = inner.left + p.left;
      // Across the line, a child fills the inner rect less its padding, unless it has a fixed size
      // in that direction.
      r.right = c->GetFixedWidth() ? r.left + c->GetFixedWidth() : inner.right - p.right;
      r.top = cursor;
      r.bottom = cursor + size;
      cursor = r.bottom + p.bottom + child_padding;
    } else {
      cursor += p.left;
      r.top = inner.top + p.top;
      r.bottom = c->GetFixedHeight() ? r.top + c->GetFixedHeight() : inner.bottom - p.bottom;
      r.left = cursor;
      r.right = cursor + size;
      cursor = r.right + p.right + child_padding;
    }
    // Sizes that add up past the box are cut at its edge: no child is drawn or clicked outside it.
    // (A hidden box has no room at all; its children keep their sizes for when it shows.)
    if (inner.Width() > 0 && inner.Height() > 0) {
      // For example, with an inner right edge of 100, a child worked out as 80..130 becomes
      // 80..100, and one at 120..150 becomes 100..100.
      r.right = std::clamp(r.right, inner.left, inner.right);
      r.bottom = std::clamp(r.bottom, inner.top, inner.bottom);
      r.left = std::min(r.left, r.right);
      r.top = std::min(r.top, r.bottom);
    }
    c->Layout(r);
  }
}
}  // namespace

void VerticalLayout::Layout(Rect pos) {
  pos_ = pos;
  // The box's own inset is applied before the line is laid out; floating children are placed
  // afterwards by their offsets.
  LayoutLine<true>(Inner(), child_padding_, centre_children_, children_);
  LayoutFloats();
}

void HorizontalLayout::Layout(Rect pos) {
  pos_ = pos;
  LayoutLine<false>(Inner(), child_padding_, centre_children_, children_);
  LayoutFloats();
}

// ---- Edit ----

bool Edit::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "editable") return ParseBool(value, editable_);
  return Label::SetAttribute(name, value);
}

bool Edit::OnText(std::wstring_view text) {
  // Only an editable control takes typed text, and it is always appended at the end. False means
  // the text was not used.
  if (!editable_) return false;
  SetText(GetText() + std::wstring(text));
  return true;
}

bool Edit::OnKey(Key key) {
  if (!editable_) return false;
  if (key == Key::kBackspace) {
    // Backspace drops the last character. On empty text it still calls SetText, which repaints.
    std::wstring text = GetText();
    if (!text.empty()) text.pop_back();
    SetText(std::move(text));
    return true;
  }
  if (key == Key::kEnter) {
    // Enter sends "return" to the window and counts as handled even when nothing listens.
    Notify(L"return");
    return true;
  }
  return false;
}

// ---- List ----

bool List::SetAttribute(std::string_view name, std::string_view value) {
  // A row height must be positive, because ItemAt and RowsInSight divide by it.
  if (name == "itemheight") return ParseInt(value, item_height_) && item_height_ > 0;
  if (name == "font") return ParseInt(value, font_);
  if (name == "textcolor") return ParseColour(value, text_color_);
  if (name == "selectedbkcolor") return ParseColour(value, selected_bk_color_);
  return Control::SetAttribute(name, value);
}

void List::RemoveAll() {
  if (!CheckThread()) return;
  items_.clear();
  // Clearing also drops the selection to -1 and scrolls back to the top.
  cur_sel_ = -1;
  top_row_ = 0;
  Invalidate();
}
void List::AddItem(std::wstring text) {
  if (!CheckThread()) return;
  items_.push_back(std::move(text));
  Invalidate();
}
std::size_t List::GetCount() const { return items_.size(); }
const std::wstring& List::GetItemText(std::size_t index) const { return items_.at(index); }
int List::GetCurSel() const {
  CheckThread();
  return cur_sel_;
}
void List::SelectItem(int index, bool notify) {
  if (!CheckThread()) return;
  // -1 clears the selection. Indices out of range and re-selecting the current item are ignored,
  // so no itemselect is sent for them.
  if (index < -1 || index >= static_cast<int>(items_.size()) || index == cur_sel_) return;
  cur_sel_ = index;
  Invalidate();
  if (notify) Notify(L"itemselect", static_cast<std::uint64_t>(index));
}

int List::ItemAt(int x, int y) const {
  if (!pos_.Contains(x, y)) return -1;
  // For example, with rows 20 high and top_row_ 5, a point 45 below the top lands on row 5 + 2 =
  // 7; a point below the last item gives -1.
  const int row = top_row_ + (y - pos_.top) / item_height_;
  return row < static_cast<int>(items_.size()) ? row : -1;
}

// At least one row counts as in sight even when the list is shorter than a row, so paging always
// moves.
int List::RowsInSight() const { return std::max(1, pos_.Height() / item_height_); }

void List::ScrollTo(int top_row) {
  // The top row stays between 0 and the row that puts the last item at the bottom. With 30 items
  // and 10 in sight it goes no higher than 20; a list with fewer items than fit stays at 0.
  top_row = std::clamp(top_row, 0, std::max(0, static_cast<int>(items_.size()) - RowsInSight()));
  if (top_row == top_row_) return;
  top_row_ = top_row;
  Invalidate();
}

void List::EnsureVisible(int index) {
  if (!CheckThread() || index < 0) return;
  // Scrolls as little as needed: up so the row is at the top, or down so it is at the bottom.
  if (index < top_row_) ScrollTo(index);
  if (index >= top_row_ + RowsInSight()) ScrollTo(index - RowsInSight() + 1);
}

void List::Layout(Rect pos) {
  Control::Layout(pos);
  ScrollTo(top_row_);  // a taller list shows more of the end
}

bool List::OnWheel(int steps) {
  // Three rows per wheel step; a positive step, which is upward, moves toward the start.
  ScrollTo(top_row_ - steps * 3);
  return true;
}

bool List::OnKey(Key key) {
  const int last = static_cast<int>(items_.size()) - 1;
  if (last < 0) return false;
  const int page = RowsInSight();
  // With no selection (-1), Up, Down, PageUp and Home all land on row 0, and PageDown counts from
  // row 0.
  int row = cur_sel_;
  switch (key) {
    case Key::kUp: row = std::max(0, row - 1); break;
    case Key::kDown: row = std::min(last, row + 1); break;
    case Key::kPageUp: row = std::max(0, row - page); break;
    case Key::kPageDown: row = std::min(last, std::max(row, 0) + page); break;
    case Key::kHome: row = 0; break;
    case Key::kEnd: row = last; break;
    case Key::kEnter:
      if (cur_sel_ < 0) return false;
      Notify(L"itemactivate", static_cast<std::uint64_t>(cur_sel_));
      return true;
    default: return false;
  }
  // The row is scrolled into sight before it is selected, so the itemselect handler finds the list
  // already scrolled.
  EnsureVisible(row);
  SelectItem(row);
  return true;
}

void List::Activate() {
  // pressed_row_ is used up here, so each press activates at most once. A click on the row already
  // selected sends itemactivate; a click on any other row only selects it.
  const int row = pressed_row_;
  pressed_row_ = -1;
  if (row < 0) return;
  if (row == cur_sel_) {
    Notify(L"itemactivate", static_cast<std::uint64_t>(row));
  } else {
    SelectItem(row);
  }
}

void List::Paint(Painter& painter) {
  Control::Paint(painter);
  // Rows are drawn from top_row_ until one starts at or below the list's bottom edge. The last,
  // partly visible row's text is cut off at that edge, and text keeps 8 pixels from each side.
  for (std::size_t i = static_cast<std::size_t>(top_row_); i < items_.size(); ++i) {
    const int shown = static_cast<int>(i) - top_row_;
    const Rect row{pos_.left, pos_.top + shown * item_height_, pos_.right, pos_.top + (shown + 1) * item_height_};
    if (row.top >= pos_.bottom) break;
    if (static_cast<int>(i) == cur_sel_) painter.FillRect(row, selected_bk_color_);
    painter.DrawText(items_[i], Rect{row.left + 8, row.top, row.right - 8, std::min(row.bottom, pos_.bottom)}, font_,
                     text_color_, Align::kNear, Align::kCenter, false);
  }
}

}  // namespace ui::toolkit
