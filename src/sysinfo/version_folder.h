// The name of a product version folder: four dot-separated numbers ("5.0.1.1042").
#pragma once

#include <string_view>

namespace sysinfo {

// Whole-name match of "\d+(\.\d+){3}"; false when the expression cannot be used.
bool IsVersionFolderName(std::string_view name);

}  // namespace sysinfo
