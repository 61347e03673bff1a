// What carries one upload body to the report server and brings back its answer.
#pragma once

#include <cstdint>
#include <string>

namespace report {

class TravikUploader {
 public:
  virtual ~TravikUploader() = default;
  // True when the whole body was sent and the answer (appended to `response`) read to its end.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& response) = 0;
};

}  // namespace report
