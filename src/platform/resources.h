// Resources linked into the executable, found by type and id like Windows resources. The build adds
// them with kestrun_embed_resources() (cmake/Kestrun.cmake), which registers each one at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using ResourceBytes = std::span<const std::uint8_t>;

// The bytes of a resource; none when the executable carries no such resource.
std::optional<ResourceBytes> FindResource(std::wstring_view type, int id);

// Writes a resource to a file (Windows path). False when the resource is missing or the write fails.
bool WriteResourceToFile(std::wstring_view type, int id, std::wstring_view path);

// Registration made by the generated code of each embedded resource.
struct ResourceRegistration {
  ResourceRegistration(const wchar_t* type, int id, const unsigned char* begin, const unsigned char* end);
};

}  // namespace platform
