// The report server's endpoint and the keys of the upload payload: section "report" of the
// settings document. The member initialisers are the built-in values; tests that own the private
// key replace the public key and the default pair.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace report {

struct ReportSettings {
  std::string host = "report.corvane.com";
  uint16_t port = 8081;
  // RSA public key (SubjectPublicKeyInfo PEM) that wraps the payload key.
  std::string rsa_public_key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC1rcwCVINooBh8kZWq7P4i1W8O"
      "biBW/WSb+wIotxTyt91v8gdAiKx3S3ss+PMXvI6JufbydkiRHviQWUifb8cn/Qq5"
      "AtKjSTVE1ONdt5ggTa20Ty0u+H6LVgRwuPAzJC8VeSAk3IzyPk/CCcL4CQQUTt/n"
      "rFFxLLZTdqSRIsmngwIDAQAB\n"
      "-----END PUBLIC KEY-----\n";
  // The payload key used when the process cannot make its own, and its wrapped form under the
  // public key above; the two belong together.
  std::string default_payload_key = "7061a599b26d4d55";
  // A journal file that another process left and that is longer than this is set aside unread.
  uint64_t max_journal_bytes = uint64_t{32} << 20;
  std::string default_wrapped_key =
      "Jp1s9pZ7a4WZkY8wq7K0TLumY3i3cM46JLPvnwQTSVWOXk3RZrK2kD0HQ+9B6/X95FiefT9ckLcPD3M1seeDo62djqy8v5LU"
      "suvyw1RDcS34KCKf76CtfY49Gr+CY3b1s/WcqONxXVysenPv8X5ZY+Xcn8edCvuxM4ybzgh1tzM=";
};

void OverlaySettings(const nlohmann::json& j, ReportSettings& s);
ReportSettings LoadReportSettings();

}  // namespace report
