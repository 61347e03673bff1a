/*
 * Maps each result code to its enumerator's name by indexing a table with the code's value.
 */
#include "engine/teemo/teemo_result.h"

#include <array>

namespace teemo {

std::string_view ResultName(Result result) {
  // Entry i must name the code whose value is i, and kResultCount sets the table's size.
  static constexpr std::array<std::string_view, kResultCount> kNames = {
      "SUCCESSED",          "UNKNOWN_ERROR",        "INVALID_URL",         "UNSUPPORTED_SCHEME",
      "INVALID_TARGET_PATH", "ALREADY_RUNNING",     "CREATE_FOLDER_FAILED", "OPEN_FILE_FAILED",
      "PREALLOCATE_FAILED", "WRITE_FAILED",         "DISK_FULL",           "SYNC_FAILED",
      "CANCELED",           "RENAME_FAILED",        "INDEX_SAVE_FAILED",   "CURL_INIT_FAILED",
      "RESOLVE_FAILED",     "CONNECT_FAILED",       "TLS_FAILED",          "TOO_MANY_REDIRECTS",
      "TIMED_OUT",          "CONNECTION_LOST",      "HTTP_CLIENT_ERROR",   "HTTP_SERVER_ERROR",
      "RANGE_MISMATCH",     "SIZE_MISMATCH",        "STALLED",             "TRANSFER_FAILED",
      "REMOTE_FILE_CHANGED", "TARGET_IS_FOLDER",    "OUT_OF_MEMORY",       "FETCH_FILE_INFO_FAILED",
      "INTERNAL_ERROR",     "INVALID_RESPONSE",
  };
  const int index = static_cast<int>(result);
  // Out-of-range values, say -1 or 40, take entry 1 and read "UNKNOWN_ERROR".
  return index >= 0 && index < kResultCount ? kNames[static_cast<size_t>(index)] : kNames[1];
}

}  // namespace teemo
