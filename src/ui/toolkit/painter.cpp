/*
 * Draws filled rectangles, images and text onto one SDL renderer for the toolkit's controls. A
 * Painter is built around a renderer and a list of font specs, which is never left empty, and it
 * turns on alpha blending once. FillRect and DrawImage draw under whatever clip SetClip last set.
 * DrawImage loads each named image on first use and keeps the texture until ForgetImages or
 * destruction destroys it. DrawText looks up a font by index, lays out its lines, narrows the clip
 * to the text rectangle while it draws, then restores the clip kept in clip_.
 */
#include "ui/toolkit/painter.h"

#include <algorithm>

#include "ui/toolkit/image.h"

namespace ui::toolkit {
namespace {
// Unpacks a 0xAARRGGBB value with alpha in the top byte, then red, green and blue; e.g. 0x80FF0000
// gives r=255, g=0, b=0, a=128. Each Uint8 cast keeps only the low 8 bits of its shift.
SDL_Color ToSdl(Argb c) {
  return SDL_Color{static_cast<Uint8>(c >> 16), static_cast<Uint8>(c >> 8), static_cast<Uint8>(c), static_cast<Uint8>(c >> 24)};
}
// Rect holds edges while SDL wants an origin and a size, so width and height come from Rect.
SDL_Rect ToSdl(const Rect& r) { return SDL_Rect{r.left, r.top, r.Width(), r.Height()}; }
}  // namespace

Painter::Painter(SDL_Renderer* renderer, const std::vector<FontSpec>& fonts)
    : renderer_(renderer), fonts_(fonts), glyphs_(renderer) {
  // An empty list gets a default FontSpec, so Font's fallback to index 0 always has an entry.
  if (fonts_.empty()) fonts_.push_back(FontSpec{});
  // Blending is set once here, and later draws rely on it being on, which is why Clear switches it
  // back after its fill.
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

Painter::~Painter() { ForgetImages(); }

// Null entries, for images that did not load, are skipped by the destroy but still dropped, so the
// next DrawImage of that name tries to load it again.
void Painter::ForgetImages() {
  for (auto& [name, texture] : images_) {
    if (texture) SDL_DestroyTexture(texture);
  }
  images_.clear();
}

void Painter::Clear(Argb colour, const Rect* area) {
  const SDL_Color c = ToSdl(colour);
  SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
  if (!area) {
    SDL_RenderClear(renderer_);
    return;
  }
  // A clear ignores the clip: the area is filled, replacing what was there.
  const SDL_Rect rect = ToSdl(*area);
  // With blending off, the fill writes the colour's alpha as well, so a translucent colour
  // replaces the pixels instead of mixing with them.
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  SDL_RenderFillRect(renderer_, &rect);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

void Painter::SetClip(const Rect* clip) {
  // clip_ keeps a copy so DrawText can intersect with it and put it back afterwards; a null
  // argument clears both the copy and the renderer's clip.
  clip_.reset();
  if (clip) clip_ = *clip;
  const SDL_Rect rect = clip ? ToSdl(*clip) : SDL_Rect{};
  SDL_RenderSetClipRect(renderer_, clip ? &rect : nullptr);
}

void Painter::FillRect(const Rect& r, Argb colour) {
  // Fully transparent colours (alpha byte 0) and empty or inverted rectangles draw nothing.
  if ((colour >> 24) == 0 || r.Width() <= 0 || r.Height() <= 0) return;
  const SDL_Color c = ToSdl(colour);
  SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
  const SDL_Rect rect = ToSdl(r);
  SDL_RenderFillRect(renderer_, &rect);
}

void Painter::DrawImage(const std::wstring& name, const Rect& r, BkMode mode, Padding slice) {
  if (name.empty() || r.Width() <= 0 || r.Height() <= 0) return;
  // try_emplace inserts a null entry only the first time a name is seen, so a load is tried once
  // per name; a failed load stays null and is not retried until ForgetImages.
  auto [it, fresh] = images_.try_emplace(name, nullptr);
  if (fresh) {
    if (Surface surface = LoadImage(name)) {
      it->second = SDL_CreateTextureFromSurface(renderer_, surface.get());
      if (it->second) SDL_SetTextureBlendMode(it->second, SDL_BLENDMODE_BLEND);
    }
  }
  if (!it->second) return;
  if (mode == BkMode::kStretch) {
    const SDL_Rect dst = ToSdl(r);
    SDL_RenderCopy(renderer_, it->second, nullptr, &dst);
    return;
  }
  int w = 0, h = 0;
  SDL_QueryTexture(it->second, nullptr, nullptr, &w, &h);
  // kNone draws the image at its own size from the top-left corner, cropped to r; e.g. a 100x40
  // image in a 60x60 rect copies its 60x40 top-left part.
  if (mode == BkMode::kNone) {
    const SDL_Rect src{0, 0, std::min(w, r.Width()), std::min(h, r.Height())};
    const SDL_Rect dst{r.left, r.top, src.w, src.h};
    SDL_RenderCopy(renderer_, it->second, &src, &dst);
    return;
  }
  // Nine pieces; slices wider than the image or the rectangle shrink to fit both.
  const int left = std::clamp(slice.left, 0, std::min(w, r.Width()) / 2);
  const int right = std::clamp(slice.right, 0, std::min(w, r.Width()) - left);
  const int top = std::clamp(slice.top, 0, std::min(h, r.Height()) / 2);
  const int bottom = std::clamp(slice.bottom, 0, std::min(h, r.Height()) - top);
  // These edges split both image and rectangle into a 3x3 grid: corners keep their size, edge
  // pieces stretch along one axis and the centre along both.
  const int src_x[] = {0, left, w - right, w}, src_y[] = {0, top, h - bottom, h};
  const int dst_x[] = {r.left, r.left + left, r.right - right, r.right};
  const int dst_y[] = {r.top, r.top + top, r.bottom - bottom, r.bottom};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const SDL_Rect src{src_x[col], src_y[row], src_x[col + 1] - src_x[col], src_y[row + 1] - src_y[row]};
      const SDL_Rect dst{dst_x[col], dst_y[row], dst_x[col + 1] - dst_x[col], dst_y[row + 1] - dst_y[row]};
      // Pieces of zero size are skipped, e.g. the middle column when left+right equals the width.
      if (src.w > 0 && src.h > 0 && dst.w > 0 && dst.h > 0) SDL_RenderCopy(renderer_, it->second, &src, &dst);
    }
  }
}

TTF_Font* Painter::Font(int index) {
  // OpenFont may still return null, which DrawText checks.
  if (index < 0 || index >= static_cast<int>(fonts_.size())) index = 0;
  return OpenFont(fonts_[index]);
}

void Painter::DrawText(const std::wstring& text, const Rect& r, int font_index, Argb colour, Align align, Align valign,
                       bool wrap) {
  if (text.empty() || r.Width() <= 0 || r.Height() <= 0) return;
  TTF_Font* font = Font(font_index);
  if (!font) return;
  std::vector<std::wstring> lines;
  if (wrap) {
    // Each character is measured with the glyph cache's advance for this font, and lines are split
    // at the rect width; without wrap the whole text is one line.
    lines = BreakLines(text, r.Width(), [&](wchar_t c) { return glyphs_.Advance(font, c); });
  } else {
    lines.emplace_back(text);
  }
  const int line_height = TTF_FontLineSkip(font);
  // e.g. 3 lines with a line skip of 20 make a block of 60, and centring it in a 100-high rect
  // starts at top+20; a block taller than r starts above it and is clipped.
  const int block = line_height * static_cast<int>(lines.size());
  int y = r.top;
  if (valign == Align::kCenter) y = r.top + (r.Height() - block) / 2;
  if (valign == Align::kFar) y = r.bottom - block;
  Rect bounds = r;
  // Text stays inside both its own rectangle and any clip SetClip set; an empty intersection draws
  // nothing.
  if (clip_) {
    bounds = Rect{std::max(r.left, clip_->left), std::max(r.top, clip_->top), std::min(r.right, clip_->right),
                  std::min(r.bottom, clip_->bottom)};
    if (bounds.Width() <= 0 || bounds.Height() <= 0) return;
  }
  const SDL_Rect clip = ToSdl(bounds);
  SDL_RenderSetClipRect(renderer_, &clip);
  for (const auto& line : lines) {
    const int w = glyphs_.TextWidth(font, line);
    int x = r.left;
    // Each line aligns on its own measured width, so a line wider than r gets a negative offset
    // and is cut on both sides.
    if (align == Align::kCenter) x = r.left + (r.Width() - w) / 2;
    if (align == Align::kFar) x = r.right - w;
    glyphs_.DrawLine(font, line, x, y, ToSdl(colour));
    y += line_height;
  }
  // The renderer's clip was overwritten above, so the one that was active before goes back.
  SetClip(clip_ ? &*clip_ : nullptr);
}

}  // namespace ui::toolkit
