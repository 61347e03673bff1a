// Skin layouts in our XML schema (res/skins/README.md): the window's own attributes, its fonts,
// and the control tree.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/fonts.h"

namespace ui::toolkit {

struct Skin {
  int width = 0, height = 0;
  int max_width = 0, max_height = 0;  // 0: no limit
  int caption_height = 0;
  int round_corner = 0;      // radius of the window's corners
  Argb border_color = 0;     // a 1-pixel border along the (rounded) edge; 0: none
  bool shadow = false;
  Argb bk_color = 0xFFFFFFFF;
  std::vector<FontSpec> fonts;  // by index; the first is the default
  std::unique_ptr<Control> root;
};

// The skin of an XML text; none (with `error` set) when it does not parse, names an unknown
// element, or has no control.
std::optional<Skin> ParseSkin(std::string_view xml, std::string& error);

// A control of a skin element name ("Label", "VerticalLayout", ...); null for an unknown name.
std::unique_ptr<Control> MakeControl(std::string_view type);

}  // namespace ui::toolkit
