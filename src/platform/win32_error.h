// The Win32 error codes the layer answers with, in one place for every module.
#pragma once

#include <cerrno>
#include <cstdint>

namespace platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorBadNetPath = 53;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorTooManyPosts = 298;
inline constexpr uint32_t kErrorBadDb = 1009;
inline constexpr uint32_t kErrorKeyDeleted = 1018;
inline constexpr uint32_t kErrorNoAssociation = 1155;
inline constexpr uint32_t kErrorClipboardNotOpen = 1418;

// The code a Windows call of the same purpose answers for a failed system call's errno; `fallback`
// for an errno with no counterpart there.
inline uint32_t Win32ErrorOfErrno(int error, uint32_t fallback = kErrorGenFailure) {
  switch (error) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EROFS: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM:
    case ENOSPC:
    case EAGAIN: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    default: return fallback;
  }
}

}  // namespace platform
