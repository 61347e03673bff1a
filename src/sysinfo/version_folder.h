// The name of a product version folder: four dot-separated numbers ("5.0.1.1042").
#pragma once

#include <string_view>

namespace sysinfo {

// Four dot-separated numbers and nothing else.
bool IsVersionFolderName(std::string_view name);

}  // namespace sysinfo
