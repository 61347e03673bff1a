/*
 * Turns skin XML text into a Skin. ParseSkin loads the text with pugixml and reads the <Window>
 * element's own attributes into the Skin's fields. It collects <Font> children as FontSpecs and
 * takes the one other element child as the root control. MakeControl maps an element name to a new
 * control, and Build walks the rest of the tree recursively: it hands each attribute to the
 * control's SetAttribute and adds each element child to a Container. The first failure stops the
 * parse, leaves a message in error and yields no Skin.
 */
#include "ui/toolkit/skin.h"

#include <pugixml.hpp>

#include <fmt/format.h>

#include "platform/text.h"

namespace ui::toolkit {
namespace {

// Reads an "a,b" pair by reusing ParsePadding: the appended ",0,0" supplies the two further fields
// a padding needs, so "664,480" becomes "664,480,0,0" and gives left 664 and top 480. a and b are
// left untouched when ParsePadding fails.
bool ParsePair(std::string_view text, int& a, int& b) {
  Padding p;
  const std::string padded = std::string(text) + ",0,0";
  if (!ParsePadding(padded, p)) return false;
  a = p.left;
  b = p.top;
  return true;
}

// Applies node's attributes to control in document order, then builds each element child below it,
// depth first. Text, comment and other non-element nodes are skipped. The first refused attribute
// or child stops the walk with error set, and the controls added so far stay attached to the tree.
bool Build(const pugi::xml_node& node, Control& control, std::string& error) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (!control.SetAttribute(a.name(), a.value())) {
      error = fmt::format("<{}>: attribute {}=\"{}\" not taken", node.name(), a.name(), a.value());
      return false;
    }
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    // The cast is made per child, so a leaf control with no element children passes even though it
    // could not hold any.
    auto* container = dynamic_cast<Container*>(&control);
    std::unique_ptr<Control> made = MakeControl(child.name());
    if (!container || !made) {
      error = fmt::format("<{}> cannot hold <{}>", node.name(), child.name());
      return false;
    }
    // The child is configured after it is attached, through the pointer Add returns, because made
    // has been moved into the container.
    Control* added = container->Add(std::move(made));
    if (!Build(child, *added, error)) return false;
  }
  return true;
}

}  // namespace

// Matches the element name exactly and case-sensitively, and both "Label" and "Text" give a Label.
// "Window" and "Font" are not control names, so a <Font> nested below the root control is refused
// by Build.
std::unique_ptr<Control> MakeControl(std::string_view type) {
  if (type == "Control") return std::make_unique<Control>();
  if (type == "Label" || type == "Text") return std::make_unique<Label>();
  if (type == "Button") return std::make_unique<Button>();
  if (type == "Option") return std::make_unique<Option>();
  if (type == "Edit") return std::make_unique<Edit>();
  if (type == "Progress") return std::make_unique<Progress>();
  if (type == "Container") return std::make_unique<Container>();
  if (type == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (type == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  if (type == "List") return std::make_unique<List>();
  return nullptr;
}

std::optional<Skin> ParseSkin(std::string_view xml, std::string& error) {
  pugi::xml_document doc;
  // The buffer is always read as UTF-8, whatever encoding the XML declaration names.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    error = fmt::format("XML error at offset {}: {}", parsed.offset, parsed.description());
    return std::nullopt;
  }
  // Only the first <Window> child of the document is read, and other top-level elements are
  // ignored.
  const pugi::xml_node window = doc.child("Window");
  if (!window) {
    error = "no <Window> element";
    return std::nullopt;
  }
  Skin skin;
  // Each window attribute must be one of the known names and must parse. An unknown name is
  // refused like a bad value, so one misspelt attribute fails the whole skin.
  for (const pugi::xml_attribute& a : window.attributes()) {
    const std::string_view name = a.name(), value = a.value();
    bool ok = true;
    if (name == "size") {
      ok = ParsePair(value, skin.width, skin.height);
    } else if (name == "maxsize") {
      ok = ParsePair(value, skin.max_width, skin.max_height);
    } else if (name == "caption") {
      ok = ParseInt(value, skin.caption_height);
    } else if (name == "roundcorner") {
      // The radius must lie in 0..64 inclusive, so roundcorner="80" parses as an integer but is
      // still refused.
      ok = ParseInt(value, skin.round_corner) && skin.round_corner >= 0 && skin.round_corner <= 64;
    } else if (name == "bkcolor") {
      ok = ParseColour(value, skin.bk_color);
    } else if (name == "bordercolor") {
      ok = ParseColour(value, skin.border_color);
    } else if (name == "shadow") {
      ok = ParseBool(value, skin.shadow);
    } else {
      ok = false;
    }
    if (!ok) {
      error = fmt::format("<Window>: attribute {}=\"{}\" not taken", name, value);
      return std::nullopt;
    }
  }
  // Fonts may come before or after the root control, and they keep their document order in
  // skin.fonts.
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      FontSpec font;
      // Missing attributes fall back to a fixed face, size 12 and not bold. The range check below
      // also applies to the defaulted size.
      font.face = platform::WidenUtf8(child.attribute("name").as_string("微软雅黑"));
      font.size = child.attribute("size").as_int(12);
      font.bold = child.attribute("bold").as_bool(false);
      // Sizes 1 to 200 are taken, and size="0", a negative size or 201 fail.
      if (font.size <= 0 || font.size > 200) {
        error = "font size out of range";
        return std::nullopt;
      }
      skin.fonts.push_back(font);
      continue;
    }
    // Only one non-Font element child is allowed. A second one fails here, after the first has
    // already been fully built.
    if (skin.root) {
      error = "more than one root control";
      return std::nullopt;
    }
    skin.root = MakeControl(child.name());
    if (!skin.root) {
      error = fmt::format("unknown control <{}>", child.name());
      return std::nullopt;
    }
    if (!Build(child, *skin.root, error)) return std::nullopt;
  }
  // Checked after the loop, so a window with only fonts, or with no children at all, fails.
  if (!skin.root) {
    error = "no control";
    return std::nullopt;
  }
  // Both values must come from a positive size attribute, because they stay 0 without one. maxsize
  // may stay 0.
  if (skin.width <= 0 || skin.height <= 0) {
    error = "no window size";
    return std::nullopt;
  }
  return skin;
}

}  // namespace ui::toolkit
