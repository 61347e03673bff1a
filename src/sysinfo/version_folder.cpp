/*
 * Widens the UTF-8 name and applies the base library's four-number version test.
 */
#include "sysinfo/version_folder.h"

#include "base/text.h"

namespace sysinfo {

bool IsVersionFolderName(std::string_view name) { return base::IsFourNumberVersion(base::Utf8ToWide(name)); }

}  // namespace sysinfo
