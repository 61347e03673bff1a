// Resources linked into the executable, found by type and id like Windows resources. The build adds
// them with kestrun_embed_resources() (cmake/Kestrun.cmake), which registers each one at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using ResourceBytes = std::span<const std::uint8_t>;

// The bytes of a resource; none when the executable carries no such resource.
std::optional<ResourceBytes> FindResource(std::wstring_view type, int id);

// Writes a resource to a file (Windows path). False when the resource is missing or the write fails.
bool WriteResourceToFileForTesting(std::wstring_view type, int id, std::wstring_view path);

// One image named by a group icon (type 14): the first 12 bytes of its 14-byte entry, which an
// icon file's directory entry repeats, and the id of its image resource (type 3).
struct GroupIconEntry {
  std::array<std::uint8_t, 12> head{};  // width, height, colours, reserved, planes, bit count, image bytes
  int image_id = 0;

  unsigned Side() const { return head[0] == 0 ? 256 : head[0]; }  // a width of 0 means 256
  std::uint32_t ImageBytes() const;
};

// The entries of a group icon resource; none when its header or one of the entries it counts is
// cut short.
std::optional<std::vector<GroupIconEntry>> ParseGroupIcon(ResourceBytes group);

// Registration made by the generated code of each embedded resource.
struct ResourceRegistration {
  ResourceRegistration(const wchar_t* type, int id, const unsigned char* begin, const unsigned char* end);
};

}  // namespace platform
