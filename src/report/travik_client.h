// The analytics SDK's public face: configuration, common parameters and their getters, and the
// reporting of one event, which is enriched with the common parameters, kept in the event store and
// uploaded in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Travik {
// Stored with each event; a higher value is loaded first from the event store.
enum RequestPriority : int32_t { kPriorityNormal = 0 };
}  // namespace Travik

struct TravikConfig {
  std::string app_key;
  int32_t upload_type = 0;  // 1: TCP uploads; any other value: uploads that always fail
  std::string reserved1, reserved2, reserved3;
  bool debug = false;       // the debug key replaces app_key and the SDK log stays on
  std::string db_dir;       // folder of the event store (UTF-8 Windows path); empty: the default
  int32_t storage_enabled = 1;  // on unless a caller turns it off: without it an outage loses events
  int32_t stop_wait_ms = 0;  // longest wait of the stop for the queues to drain
};

inline constexpr char kTravikDebugAppKey[] = "DIAGAPPCODEX7731";

// The SDK's interface for every module of the product: these ten members keep their names and
// signatures even where only tests call them.
class TravikClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getter = std::function<std::string()>;
  using Getters = std::map<std::string, Getter>;

  static void InitSDK(const TravikConfig& config);
  // Stops the transport, waiting at most config().stop_wait_ms for its queues to drain.
  static void UninitSDK();
  static void set_common_params(const Params& params);
  static void Report(const std::string& event_code, const Params& params, Travik::RequestPriority priority);
  static const TravikConfig& config();
  static const Params& common_params();
  static void set_common_param_getters(const Getters& getters);
  static const Getters& common_param_getters();
  // The analytics device identifier (identity/device_id.h).
  static const std::string& TravikDeviceId();

  // Whether InitSDK has run: requests built before it get their uploader and key when taken.
  static bool configured();

 protected:
  static Params PrepareParams(const std::string& event_code, const Params& params, int64_t event_time);
};

// The value itself when it is UTF-8 (C0 and C1 taken as two-byte leads), else its conversion from
// the ANSI code page, else "Invalid UTF-8 String".
std::string NormalizeUtf8Value(const std::string& value);
bool IsValidUtf8Value(std::string_view value);
