/*
 * Holds one process-wide client state: the configuration, the common parameters, the parameter
 * getters and a sequence counter. InitSDK fixes the configuration and starts the transport, which
 * reads it through config(). Report builds each event's parameter map from the caller's values,
 * the common ones, fixed fields and getters, and appends the request to the transport. Values that
 * are not valid UTF-8 are converted from the ANSI code page or replaced.
 */
#include "report/travik_client.h"

#include "base/text.h"
#include "identity/device_id.h"
#include "identity/ini_profile.h"
#include "platform/text.h"
#include "report/transport_mgr.h"
#include "report/travik_log.h"
#include "report/travik_request.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// The counter is atomic so that concurrent reports each take a distinct sequence number.
struct ClientState {
  TravikConfig config;
  TravikClient::Params common_params;
  TravikClient::Getters getters;
  std::atomic<int64_t> seq{0};
  std::atomic<bool> configured{false};
};

ClientState& State() {
  static ClientState* state = new ClientState;  // read by requests until the last exit step
  return *state;
}

// Continuation bytes have the form 10xxxxxx.
bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

// Lead bytes F5 and above, and a continuation byte in lead position, return false. The second
// byte's range narrows for E0, ED, F0 and F4, so E0 80 80 fails because 80 is below A0. An empty
// value is valid.
bool IsValidUtf8Value(std::string_view value) {
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, nearly every value, eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      // No byte of the eight has its top bit set, so all eight are ASCII and are skipped together.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t follow;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC0 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The sequence needs follow bytes after the lead. For example, n=2, i=0 with lead E2 (follow
    // 2) gives 0+2 >= 2, so it fails.
    if (i + follow >= n) return false;  // cut short by the end of the text
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k <= follow; ++k) {
      if (!IsContinuation(s[i + k])) return false;
    }
    i += follow + 1;
  }
  return true;
}

std::string NormalizeUtf8Value(const std::string& value) {
  if (value.empty() || IsValidUtf8Value(value)) return value;
  // Read as text of the ANSI code page, up to its first NUL.
  const std::string_view text(value.c_str());
  std::string converted = platform::NarrowUtf8(platform::MultiByteToWide(platform::kCodePageAnsi, text));
  if (!converted.empty() && IsValidUtf8Value(converted)) return converted;
  // Used when the conversion yields nothing or still fails the check.
  return "Invalid UTF-8 String";
}

void TravikClient::InitSDK(const TravikConfig& config) {
  ClientState& state = State();
  auto& transport = report::TransportMgr::Instance();
  // The workers read the configuration; it changes only while no transport runs.
  if (transport.running()) {
    Travik::Log(Travik::kWarn, "sdk already running; configuration kept");
    return;
  }
  // Skips the copy when the caller passes the stored configuration itself.
  if (&config != &state.config) state.config = config;
  if (state.config.debug) {
    state.config.app_key = kTravikDebugAppKey;
  } else {
    Travik::DisableLogging();
  }
  // Takes the key after the debug substitution above.
  identity::InitIniPaths(state.config.app_key);
  // Set before Start, so requests taken by the worker after this read a configuration in force.
  state.configured = true;
  transport.Start();
  Travik::Log(Travik::kInfo, "sdk init debug:{}, db path:{}", state.config.debug ? "true" : "false",
              state.config.db_dir);
}

// Stop runs once per process; any later call returns at once.
void TravikClient::UninitSDK() { report::TransportMgr::Instance().Stop(); }

void TravikClient::set_common_params(const Params& params) {
  Params& common = State().common_params;
  for (const auto& [key, value] : params) common[key] = NormalizeUtf8Value(value);
  // A caller-given A3 is kept; the device id only fills a missing one.
  if (!common.count("A3")) common["A3"] = VwmiciOaohim::YhjqrtOzujbxRv();
  Travik::Log(Travik::kInfo, "Live Debug Device Id: {}", common["A3"]);
}

void TravikClient::Report(const std::string& event_code, const Params& params, Travik::RequestPriority priority) {
  // Wall-clock milliseconds since the epoch, used as event_time, A34 and the request's event time.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto request = report::MakeTravikRequest(event_code, PrepareParams(event_code, params, now));
  // An invalid request is only logged and dropped.
  if (!request->valid()) {
    Travik::Log(Travik::kError, "MakeTravikRequest FAILED. event_code: {}", event_code);
    return;
  }
  request->priority = priority;
  request->event_time = now;
  report::TransportMgr::Instance().Append(std::move(request));
}

const TravikConfig& TravikClient::config() { return State().config; }
const TravikClient::Params& TravikClient::common_params() { return State().common_params; }
void TravikClient::set_common_param_getters(const Getters& getters) { State().getters = getters; }
const TravikClient::Getters& TravikClient::common_param_getters() { return State().getters; }
const std::string& TravikClient::TravikDeviceId() { return VwmiciOaohim::YhjqrtOzujbxRv(); }
bool TravikClient::configured() { return State().configured; }

TravikClient::Params TravikClient::PrepareParams(const std::string& event_code, const Params& params,
                                                 int64_t event_time) {
  // Later writes win: common parameters override the caller's, the fixed fields override both, and
  // getters override everything, fixed fields included.
  ClientState& state = State();
  // A copy of the caller's map (its tree cloned, no search), then the few values that are not UTF-8
  // converted in place.
  Params out(params);
  for (auto& [key, value] : out) {
    if (!IsValidUtf8Value(value)) value = NormalizeUtf8Value(value);
  }
  for (const auto& [key, value] : state.common_params) out[key] = value;
  const std::string time_text = std::to_string(event_time);
  out["event_time"] = time_text;
  out["event_code"] = event_code;
  // fetch_add numbers the reports 0, 1, 2 and so on within the process.
  out["seq"] = std::to_string(state.seq.fetch_add(1));
  out["log_version"] = report::kSdkVersion;
  out["log_id"] = base::NewGuidString();
  out["report_count"] = "0";
  out["platform"] = report::kSdkPlatform;
  out["A3"] = VwmiciOaohim::YhjqrtOzujbxRv();
  out["A34"] = time_text;
  out["A99"] = "Y";
  out["A100"] = platform::NarrowUtf8(identity::NextLogId());
  // Copies the A3 value set just above.
  out["A50"] = out["A3"];
  static const std::string exe_file_name = platform::NarrowUtf8(identity::GetExeFileName());  // fixed for the process
  out["A67"] = exe_file_name;
  out["A88"] = platform::NarrowUtf8(identity::ReadSeqTimestamp());
  // A null getter yields an empty string, which the normalizer returns unchanged.
  for (const auto& [key, getter] : state.getters) out[key] = NormalizeUtf8Value(getter ? getter() : std::string());
  return out;
}
