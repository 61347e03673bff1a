// The one paint path of every backend: controls draw through a Painter onto an SDL renderer
// (a software renderer into a surface headless, the window's renderer under X11). Image textures
// and glyphs are made once per renderer and kept.
#pragma once

#include <SDL2/SDL.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/fonts.h"

namespace ui::toolkit {

class Painter {
 public:
  Painter(SDL_Renderer* renderer, const std::vector<FontSpec>& fonts);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  SDL_Renderer* Renderer() const { return renderer_; }
  // The whole target, or only `area`, set to the colour.
  void Clear(Argb colour, const Rect* area = nullptr);
  // Limits every drawing to the rectangle (null: none) until changed.
  void SetClip(const Rect* clip);
  void FillRect(const Rect& r, Argb colour);
  // The image over the rectangle as `mode` says (BkMode); nothing when the image does not load.
  void DrawImage(const std::wstring& name, const Rect& r, BkMode mode = BkMode::kStretch, Padding slice = {});
  void DrawText(const std::wstring& text, const Rect& r, int font, Argb colour, Align align, Align valign, bool wrap);
  // The font of a skin font index (-1 or out of range: the first).
  TTF_Font* Font(int index);
  // Drops cached image textures (after a skin archive or an outer file changed).
  void ForgetImages();

 private:
  SDL_Renderer* renderer_;
  std::optional<Rect> clip_;
  std::vector<FontSpec> fonts_;
  std::map<std::wstring, SDL_Texture*> images_;  // null: the image does not load
  GlyphCache glyphs_;
};

}  // namespace ui::toolkit
