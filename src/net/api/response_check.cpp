/*
 * Logs a failed response check as three lines: the URL, then the request body and the response
 * body, each shortened by base::CutForLog.
 */
#include "net/api/response_check.h"

#include "base/logger.h"
#include "base/text.h"

namespace net {

void LogResponseCheckFailure(std::string_view url, std::string_view request_body, std::string_view response_body) {
  base::Log("response check fail, url:{}", url);
  base::Log("response check fail, http header:{}", base::CutForLog(request_body));
  base::Log("response check fail, http response:{}", base::CutForLog(response_body));
}

}  // namespace net
