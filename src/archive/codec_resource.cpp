/*
 * Writes the embedded codec library to disk in three ordered steps, stopping at the first failure:
 * make the parent folder private, extract the resource, then narrow the file's permissions.
 */
#include "archive/codec_resource.h"

#include "machine/system_probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win32_error.h"

namespace archive {

unsigned ReleaseCodecLibrary(std::wstring_view codec_path) {
  if (!platform::CreatePrivateDirectory(platform::PathParent(codec_path))) return platform::kErrorPathNotFound;
  const unsigned written = machine::ExtractResourceToFile(kCodecResourceId, codec_path, kCodecResourceType);
  if (written != 0) return written;
  return platform::RestrictFileToOwner(codec_path) ? 0 : platform::kErrorAccessDenied;
}

}  // namespace archive
