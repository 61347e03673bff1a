#include "report/travik_request.h"

#include "report/payload_crypto.h"
#include "report/tcp_uploader.h"
#include "report/transport_mgr.h"
#include "report/travik_log.h"
#include "report/travik_settings.h"

namespace report {
namespace {

constexpr int kBodyTries = 3;

std::string ParamOf(const TravikRequest& request, const char* key) {
  const auto it = request.params.find(key);
  return it == request.params.end() ? std::string() : it->second;
}

}  // namespace

std::shared_ptr<TravikUploader> MakeUploader(int32_t upload_type) {
  if (upload_type != 1) return std::make_shared<HttpUploader>();
  UploadTimeouts timeouts;
  timeouts.attempt_ms = static_cast<int>(GetTravikSettings().upload_attempt_ms);
  return std::make_shared<TcpUploader>([] { return TransportMgr::Instance().running(); }, timeouts,
                                       TransportMgr::Instance().cancel());
}

TravikRequest::TravikRequest(std::string code, EventParams parameters)
    : event_code(std::move(code)), params(std::move(parameters)), configured(TravikClient::configured()) {
  uploader = MakeUploader(TravikClient::config().upload_type);
  // Compressing and encrypting the body costs the reporting thread as much as everything else a
  // report does: an event whose packet surely builds is framed at its first attempt, on an upload
  // thread, into the same bytes. Any other is framed now, so that one that cannot be sent is refused
  // when it is reported.
  if (UploadPacketSurelyBuilds(TravikClient::config().app_key, event_code, params, GetPayloadKeys())) {
    body_pending_ = true;
  } else {
    BuildBody();
  }
}

std::shared_ptr<TravikRequest> MakeTravikRequest(const std::string& event_code, EventParams params) {
  return std::make_shared<TravikRequest>(event_code, std::move(params));
}

bool TravikRequest::BuildBody() {
  body_pending_ = false;
  for (int i = 0; i < kBodyTries; ++i) {
    std::string framed;
    if (BuildUploadPacket(TravikClient::config().app_key, event_code, params, framed)) {
      body = std::move(framed);
      return true;
    }
  }
  body.clear();
  return false;
}

void TravikRequest::Reconfigure() {
  uploader = MakeUploader(TravikClient::config().upload_type);
  configured = true;
  BuildBody();
}

void TravikRequest::Run() {
  ++report_count;
  if (body_pending_) BuildBody();
  TransportMgr& transport = TransportMgr::Instance();
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    transport.PostFailure(shared_from_this());
    return;
  }
  utils::LogRequest("Run_Request", *this);
  std::string response;
  if (!uploader->Upload(transport.host(), transport.port(), body, response)) {
    utils::LogRequest("DoRequest_Failed", *this);
    transport.PostFailure(shared_from_this());
    return;
  }
  if (CheckResponse(response)) {
    transport.PostSuccess(shared_from_this());
  } else {
    transport.PostFailure(shared_from_this());
  }
}

// Only a verdict the receiver signed with our key proves delivery: an empty or unreadable answer
// may come from anything listening on the port, so the row stays and is tried again.
bool TravikRequest::CheckResponse(const std::string& response) const {
  switch (JudgeAnswer(response, GetPayloadKeys().payload_key)) {
    case AnswerVerdict::Empty: utils::LogRequest("Reponse_Empty_As_Failure", *this); return false;
    case AnswerVerdict::Unparseable: utils::LogRequest("Reponse_Parse_Failed_As_Failure", *this); return false;
    case AnswerVerdict::Accepted: return true;
    case AnswerVerdict::Rejected: return false;
  }
  return false;
}

namespace utils {

void LogRequest(std::string_view tag, const TravikRequest& request) {
  if (!Travik::LoggingAllowed()) return;
  Travik::Log(Travik::kInfo, "{}, event_code={}, log_id={}, event_time={}, report_count={}", tag, request.event_code,
              ParamOf(request, "log_id"), ParamOf(request, "event_time"), request.report_count);
}

}  // namespace utils
}  // namespace report
