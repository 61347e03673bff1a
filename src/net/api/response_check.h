// The three log lines that record a reply that failed its check.
#pragma once

#include <string_view>

namespace net {

// "response check fail, url:", "... http header:" (the request body that was sent) and
// "... http response:", in this order; the bodies cut to their first 2 KiB.
void LogResponseCheckFailure(std::string_view url, std::string_view request_body, std::string_view response_body);

}  // namespace net
