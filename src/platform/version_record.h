// The version record of a program file, standing in for a Windows version resource: every
// executable the build makes carries its file version ("1.0.0.0") as text in an ELF section of its
// own (kestrun_stamp_executables in cmake/Kestrun.cmake).
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kVersionRecordSection = ".kestrun_version";

// The file version the program at the path carries; empty for a file without one (or unreadable).
std::wstring ReadFileVersionRecord(std::wstring_view path);

}  // namespace platform
