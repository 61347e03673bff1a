// Text for the skins: font faces mapped to font files by the setting "ui.fonts", pixel sizes,
// synthetic bold, our own line breaking, and glyphs rendered once per renderer.
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ui::toolkit {

struct FontSpec {
  std::wstring face = L"微软雅黑";
  int size = 12;  // pixels
  bool bold = false;
};

// The font file of a face: the setting "ui.fonts" (face → file) over the built-in map; an unknown
// face takes the file of "微软雅黑".
std::string FontFileFor(std::wstring_view face);

// The opened font of a spec, kept for the process (UI thread only); null when the file does not open.
TTF_Font* OpenFont(const FontSpec& spec);

// Breaks `text` into lines no wider than `width`: at blanks (which the break swallows), between CJK
// characters (never before closing punctuation) and at line feeds; a word wider than the line is cut
// between characters. `advance` gives a character's width.
std::vector<std::wstring> BreakLines(std::wstring_view text, int width, const std::function<int(wchar_t)>& advance);

// Glyph textures of one renderer, white, tinted when drawn.
class GlyphCache {
 public:
  explicit GlyphCache(SDL_Renderer* renderer) : renderer_(renderer) {}
  ~GlyphCache();
  GlyphCache(const GlyphCache&) = delete;
  GlyphCache& operator=(const GlyphCache&) = delete;

  int Advance(TTF_Font* font, wchar_t c);
  int TextWidth(TTF_Font* font, std::wstring_view text);
  // Draws one line with its top-left corner at (x, y).
  void DrawLine(TTF_Font* font, std::wstring_view text, int x, int y, SDL_Color colour);

 private:
  struct Glyph {
    SDL_Texture* texture = nullptr;
    int width = 0, height = 0, advance = 0;
  };
  Glyph& Get(TTF_Font* font, wchar_t c);

  SDL_Renderer* renderer_;
  std::map<std::pair<TTF_Font*, wchar_t>, Glyph> glyphs_;
};

}  // namespace ui::toolkit
