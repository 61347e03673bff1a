// The resource files a newer installer shows in its window when this one hands over to it: the
// skin's images and this installer's icon, written under the temporary "installer_res" folder.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/resources.h"

namespace engine {

// Finds a resource of this program by type and id.
using ResourceLookup = std::function<std::optional<platform::ResourceBytes>(std::wstring_view type, int id)>;

// Writes the icon file built from the group icon 101 and the images it names into `out`; an image
// that is missing leaves its directory slot zero and takes no room. False when the group is
// missing or a write failed.
bool ReleaseIconResource(std::ostream& out, const ResourceLookup& lookup = platform::FindResource);

// The options of the newer installer's command line (key order is command-line order): the
// configuration, the run's own options it does not hold, the window's place.
std::map<std::string, std::string> BuildSelfUpdateOptions(std::uintptr_t window);

}  // namespace engine
