// The report receiver's reading of one upload frame on raw bytes: the frame check, then every layer
// down to the events, under a server key made once.
#include "report/fuzz/fuzz_check.h"
#include "report_keys.h"
#include "report_receiver.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const devserver::PayloadKeyUnwrapper unwrapper(devserver::GenerateRsaKeyPair(1024).private_pem);
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto whole = devserver::CheckUploadFrame(frame);
  if (size < 2) report::fuzz::Check(!whole);
  std::vector<devserver::ReceivedEvent> events;
  std::string payload_key;
  const bool decoded = devserver::DecodeUploadFrame(frame, unwrapper, events, payload_key);
  if (decoded) report::fuzz::Check(whole.value_or(false));
  return 0;
}
