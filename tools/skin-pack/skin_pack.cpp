// Builds the skin archive and the installer's icon resources from res/:
//   skin-pack --skins DIR --art DIR --icon FILE --out DIR
// Every SVG of the art folder is rasterised at its own size into "img/<name>.png"; the archive
// (<out>/skin.zip) holds those images and every layout of the skins folder, whose image names must
// all be in it. The .ico file is split as a resource compiler would: <out>/icon_group.bin (the
// group icon, entries naming images 1..n) and <out>/icon_<n>.bin (each image's bytes).
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "skin-pack: %s\n", what.c_str());
  return 1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<fs::path> FilesWithExtension(const fs::path& folder, const std::string& ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Image names a layout refers to (attributes ending in "image").
void CollectImages(const pugi::xml_node& node, std::set<std::string>& names) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string name = a.name();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, "image") == 0 && *a.value()) names.insert(a.value());
  }
  for (const pugi::xml_node& child : node.children()) CollectImages(child, names);
}

std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

void PutLe(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int SplitIcon(const fs::path& ico_path, const fs::path& out) {
  const std::string ico = ReadFile(ico_path);
  if (ico.size() < 6 || Le(ico, 0, 2) != 0 || Le(ico, 2, 2) != 1) return Fail("not an icon file: " + ico_path.string());
  const std::uint32_t count = Le(ico, 4, 2);
  std::string group;
  PutLe(group, 0, 2);
  PutLe(group, 1, 2);
  PutLe(group, count, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    if (e + 16 > ico.size()) return Fail("icon directory cut short");
    const std::uint32_t size = Le(ico, e + 8, 4), offset = Le(ico, e + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) return Fail("icon image out of the file");
    group.append(ico, e, 8);  // width, height, colours, reserved, planes, bits per pixel
    PutLe(group, size, 4);
    PutLe(group, i + 1, 2);
    if (!WriteFile(out / ("icon_" + std::to_string(i + 1) + ".bin"), ico.substr(offset, size))) return Fail("cannot write icon image");
  }
  if (!WriteFile(out / "icon_group.bin", group)) return Fail("cannot write the group icon");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--skins", "--art", "--icon", "--out"}) {
    if (!args.count(need)) return Fail(std::string("usage: skin-pack --skins DIR --art DIR --icon FILE --out DIR (missing ") + need + ")");
  }
  const fs::path out = args["--out"];
  fs::create_directories(out / "img");
  if (IMG_Init(IMG_INIT_PNG) == 0) return Fail(IMG_GetError());

  std::map<std::string, fs::path> items;  // archive name -> file
  for (const fs::path& svg : FilesWithExtension(args["--art"], ".svg")) {
    SDL_RWops* rw = SDL_RWFromFile(svg.c_str(), "rb");
    SDL_Surface* image = rw ? IMG_LoadSVG_RW(rw) : nullptr;
    if (rw) SDL_RWclose(rw);
    if (!image) return Fail("cannot rasterise " + svg.string() + ": " + IMG_GetError());
    const fs::path png = out / "img" / (svg.stem().string() + ".png");
    const int saved = IMG_SavePNG(image, png.c_str());
    SDL_FreeSurface(image);
    if (saved != 0) return Fail("cannot write " + png.string());
    items["img/" + svg.stem().string() + ".png"] = png;
  }
  std::set<std::string> wanted;
  for (const fs::path& layout : FilesWithExtension(args["--skins"], ".xml")) {
    pugi::xml_document doc;
    if (!doc.load_file(layout.c_str())) return Fail("layout does not parse: " + layout.string());
    CollectImages(doc, wanted);
    items[layout.filename().string()] = layout;
  }
  for (const std::string& name : wanted) {
    if (!items.count(name)) return Fail("a layout names " + name + ", which no SVG gives");
  }

  const fs::path zip_path = out / "skin.zip";
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return Fail("cannot create " + zip_path.string());
  std::vector<std::string> keep;  // the bytes must live until the archive is written
  keep.reserve(items.size());
  for (const auto& [name, file] : items) {
    keep.push_back(ReadFile(file));
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      return Fail("cannot add " + name);
    }
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 315532800, 0);  // reproducible archives
  }
  if (zip_close(archive) != 0) return Fail("cannot write " + zip_path.string());
  return SplitIcon(args["--icon"], out);
}
