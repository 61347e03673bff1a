// The downloader's result codes. 0, 12 and 31 are the ones callers tell apart (success, stopped,
// no file information); every other code is a failure with its cause.
#pragma once

#include <string_view>

namespace teemo {

enum class Result : int {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  UNSUPPORTED_SCHEME = 3,
  INVALID_TARGET_PATH = 4,
  ALREADY_RUNNING = 5,
  CREATE_FOLDER_FAILED = 6,
  OPEN_FILE_FAILED = 7,
  PREALLOCATE_FAILED = 8,
  WRITE_FAILED = 9,
  DISK_FULL = 10,
  SYNC_FAILED = 11,
  CANCELED = 12,
  RENAME_FAILED = 13,
  INDEX_SAVE_FAILED = 14,
  CURL_INIT_FAILED = 15,
  RESOLVE_FAILED = 16,
  CONNECT_FAILED = 17,
  TLS_FAILED = 18,
  TOO_MANY_REDIRECTS = 19,
  TIMED_OUT = 20,
  CONNECTION_LOST = 21,
  HTTP_CLIENT_ERROR = 22,
  HTTP_SERVER_ERROR = 23,
  RANGE_MISMATCH = 24,
  SIZE_MISMATCH = 25,
  STALLED = 26,
  TRANSFER_FAILED = 27,
  REMOTE_FILE_CHANGED = 28,
  TARGET_IS_FOLDER = 29,
  OUT_OF_MEMORY = 30,
  FETCH_FILE_INFO_FAILED = 31,
  INTERNAL_ERROR = 32,
  INVALID_RESPONSE = 33,
};

inline constexpr int kResultCount = 34;

// The code's name as written above ("SUCCESSED", "CANCELED", ...); "UNKNOWN_ERROR" for a value
// outside the table.
std::string_view ResultName(Result result);

}  // namespace teemo
