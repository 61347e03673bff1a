/*
 * Maps font faces to files, opens and caches fonts, breaks text into lines, and caches glyph
 * textures for drawing. OpenFont looks up the file through FontFileFor, which reads the "ui"
 * settings section on each call, and keeps one opened font per file, size and bold flag for the
 * rest of the process. BreakLines measures only through its `advance` callback, for which
 * GlyphCache::Advance can serve. GlyphCache renders each font and character pair once as a white
 * texture, and DrawLine tints it while placing characters by their advances.
 */
#include "ui/toolkit/fonts.h"

#include <nlohmann/json.hpp>

#include "platform/settings.h"
#include "platform/text.h"

namespace ui::toolkit {
namespace {

struct FontSettings {
  // The setting's entries are only added or replaced, never removed, so this face stays for
  // FontFileFor's fallback `at()`.
  std::map<std::string, std::string> fonts = {{"微软雅黑", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}};
};

void OverlaySettings(const nlohmann::json& j, FontSettings& s) {
  std::map<std::string, std::string> extra;
  platform::OverlayPath(j, "fonts", extra, platform::SettingPath::kHostFile);
  for (auto& [face, file] : extra) s.fonts[face] = file;
}

[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<FontSettings>("ui");

bool IsCjk(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0xFF00 && u <= 0xFFEF) || (u >= 0x20000 && u <= 0x3FFFF);
}

// Punctuation that never starts a line.
bool IsClosing(wchar_t c) {
  static constexpr std::wstring_view kClosing = L"，。、；：？！）」』》〉】…,.;:?!)]}%";
  return kClosing.find(c) != std::wstring_view::npos;
}

}  // namespace

std::string FontFileFor(std::wstring_view face) {
  const auto settings = platform::LoadSettings<FontSettings>("ui");
  if (const auto it = settings.fonts.find(platform::NarrowUtf8(face)); it != settings.fonts.end()) return it->second;
  return settings.fonts.at("微软雅黑");
}

TTF_Font* OpenFont(const FontSpec& spec) {
  struct Closer {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
  };
  // Keyed by file, not face, so two faces mapped to one file share a font. A file that fails to
  // open leaves a null slot, and the open is tried again on the next call.
  static std::map<std::tuple<std::string, int, bool>, std::unique_ptr<TTF_Font, Closer>> fonts;
  if (!TTF_WasInit() && TTF_Init() != 0) return nullptr;
  const std::string file = FontFileFor(spec.face);
  auto& slot = fonts[{file, spec.size, spec.bold}];
  if (!slot) {
    slot.reset(TTF_OpenFont(file.c_str(), spec.size));
    if (slot && spec.bold) TTF_SetFontStyle(slot.get(), TTF_STYLE_BOLD);
  }
  return slot.get();
}

std::vector<std::wstring> BreakLines(std::wstring_view text, int width, const std::function<int(wchar_t)>& advance) {
  std::vector<std::wstring> lines;
  std::wstring line;
  int line_width = 0;
  // The last place in `line` where it may be broken: the line keeps [0, break_at), the next one
  // starts at resume_at (past a blank that the break swallows).
  std::size_t break_at = 0, resume_at = 0;
  bool can_break = false;
  // Trailing blanks of the kept part are dropped, and the carried-over rest is measured again from
  // scratch.
  auto flush_at = [&](std::size_t keep, std::size_t resume) {
    std::wstring rest = line.substr(resume);
    line.resize(keep);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    lines.push_back(std::move(line));
    line = std::move(rest);
    line_width = 0;
    for (wchar_t c : line) line_width += advance(c);
    can_break = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\n') {
      flush_at(line.size(), line.size());
      continue;
    }
    if (c == L'\r') continue;
    // A break opportunity in front of c.
    if (!line.empty()) {
      const wchar_t prev = line.back();
      // Example with each advance 1 and width 3: for "ab cd", 'c' marks a break at 3. Adding 'c'
      // overflows, so the lines become "ab" and then "cd".
      if (prev == L' ' && c != L' ') {
        can_break = true;
        break_at = resume_at = line.size();
      } else if ((IsCjk(c) || IsCjk(prev)) && c != L' ' && prev != L' ' && !IsClosing(c)) {
        can_break = true;
        break_at = resume_at = line.size();
      }
    }
    const int w = advance(c);
    // A blank never triggers a wrap, so blanks hang past the width until the next flush trims
    // them.
    if (c != L' ' && line_width + w > width && !line.empty()) {
      // A break at 0 would emit an empty line, so the line is cut at its end instead.
      if (can_break && break_at > 0) {
        flush_at(break_at, resume_at);
      } else {
        flush_at(line.size(), line.size());  // a word wider than the line: cut here
      }
      if (line.empty() && c == L' ') continue;
    }
    // Blanks are kept only at the very start of the text. After a wrap or a line feed, `lines` is
    // non-empty, so leading blanks are dropped.
    if (line.empty() && c == L' ' && !lines.empty()) continue;  // no blank opens a wrapped line
    line.push_back(c);
    line_width += w;
  }
  // Empty text still gives one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

GlyphCache::~GlyphCache() {
  for (auto& [key, glyph] : glyphs_) {
    if (glyph.texture) SDL_DestroyTexture(glyph.texture);
  }
}

GlyphCache::Glyph& GlyphCache::Get(TTF_Font* font, wchar_t c) {
  // A failed glyph is cached too: its advance stays 0 when the metrics fail, its texture stays
  // null when rendering fails, and neither is retried.
  auto [it, fresh] = glyphs_.try_emplace({font, c});
  Glyph& g = it->second;
  if (!fresh) return g;
  int minx, maxx, miny, maxy, adv = 0;
  if (TTF_GlyphMetrics32(font, static_cast<Uint32>(c), &minx, &maxx, &miny, &maxy, &adv) == 0) g.advance = adv;
  // Blanks and tabs get only an advance, no texture.
  if (c == L' ' || c == L'\t') return g;
  SDL_Surface* s = TTF_RenderGlyph32_Blended(font, static_cast<Uint32>(c), SDL_Color{255, 255, 255, 255});
  if (s) {
    g.texture = SDL_CreateTextureFromSurface(renderer_, s);
    g.width = s->w;
    g.height = s->h;
    SDL_FreeSurface(s);
    if (g.texture) SDL_SetTextureBlendMode(g.texture, SDL_BLENDMODE_BLEND);
  }
  return g;
}

int GlyphCache::Advance(TTF_Font* font, wchar_t c) { return Get(font, c).advance; }

int GlyphCache::TextWidth(TTF_Font* font, std::wstring_view text) {
  int w = 0;
  for (wchar_t c : text) w += Advance(font, c);
  return w;
}

void GlyphCache::DrawLine(TTF_Font* font, std::wstring_view text, int x, int y, SDL_Color colour) {
  for (wchar_t c : text) {
    Glyph& g = Get(font, c);
    if (g.texture) {
      SDL_SetTextureColorMod(g.texture, colour.r, colour.g, colour.b);
      SDL_SetTextureAlphaMod(g.texture, colour.a);
      const SDL_Rect dst{x, y, g.width, g.height};
      SDL_RenderCopy(renderer_, g.texture, nullptr, &dst);
    }
    // The pen moves by the advance, not by the texture's width.
    x += g.advance;
  }
}

}  // namespace ui::toolkit
