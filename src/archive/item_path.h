// Whether an archive item's path may be written below the extraction folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bit7z {

// The path's elements when every one is a plain name ('/' and '\' both separate; a trailing
// separator is allowed); none for an empty path, an absolute one, a drive letter, "." or "..", or an
// element Windows could not hold.
std::optional<std::vector<std::wstring>> SafeItemElements(std::wstring_view item_path);

}  // namespace bit7z
