// The 7-Zip codec library the installer carries as an embedded resource and writes out before it
// extracts anything. An executable carries it by linking kestrun_codec_resource directly (an object
// library, so the resource is always linked in).
#pragma once

#include <string_view>

namespace archive {

inline constexpr int kCodecResourceId = 103;
inline constexpr std::wstring_view kCodecResourceType = L"CUSTOM";
inline constexpr std::wstring_view kCodecFileName = L"7za.dll";

// Writes the codec library to `codec_path` (ExtractResourceToFile) inside a folder first made
// private to this user, and leaves the file readable and writable by its owner only, as the archive
// layer requires before it loads it. 0, or a Win32 error (3 when the folder cannot be made private);
// errno then says why when a system call failed.
unsigned ReleaseCodecLibrary(std::wstring_view codec_path);

}  // namespace archive
