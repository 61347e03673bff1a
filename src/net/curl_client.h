// The primary HTTP stack: blocking transfers on the libcurl easy interface. Every transfer is
// reported to the request monitor. TLS peers and host names are verified against the system store
// or the "net.ca_bundle" setting; only http and https URLs are fetched or followed, never from https
// back to http. No transfer uses a proxy, whatever the environment names.
//
// No transfer can hold its caller for ever: one that moves no byte for "net.stall_seconds", or
// trickles (EndTrickles), ends with CURLE_OPERATION_TIMEDOUT, every one but a download ends within
// "net.request_deadline_seconds" (or its caller's total time-out), and a download within the time
// its bound allows. Reply text kept in memory stops at "net.max_reply_bytes": a longer reply ends
// with CURLE_FILESIZE_EXCEEDED. Once the program stops its requests (request_stop.h), every
// transfer ends with CURLE_ABORTED_BY_CALLBACK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "net/body_file.h"
#include "net/http_result.h"

namespace net {

// Sees each request of a transfer before it is sent, the first and every redirect's: once a
// request has gone to a TLS server, none goes on in clear (the transfer ends with
// CURLE_ABORTED_BY_CALLBACK, before anything is sent). The guard must outlive the transfer.
struct DowngradeGuard {
  CURL* handle = nullptr;
  bool went_secure = false;
};
void RefuseDowngrade(CURL* easy, DowngradeGuard& guard);

// The low-speed rule ("net.low_speed_bytes_per_second" over "net.low_speed_seconds"; a limit of 0
// turns it off): a transfer that moves less on average ends with CURLE_OPERATION_TIMEDOUT, as a
// stalled one does. A trickling server holds an attempt no longer than that window.
void EndTrickles(CURL* easy);

// The transfer's sockets are made close-on-exec (curl makes them without): no program this process
// starts holds one of its connections.
void UseCloseOnExecSockets(CURL* easy);

// A POST with no Content-Type, an explicit Content-Length and "Ual-Access-Businessid: pc_lmr".
// A connect time-out of 0 means the "net.connect_seconds" setting (TLS handshake included), a
// total time-out of 0 the "net" settings' deadline.
HttpResult HttpPostCurl(const std::string& url, std::string_view body, std::int32_t connect_timeout_ms,
                        std::int32_t timeout_ms);
// A POST with the caller's header list (the caller keeps ownership). Redirects are followed, except
// from https to http (CURLE_ABORTED_BY_CALLBACK, before anything is sent in clear): 301, 302 and 303
// as a GET without body or Content-Length, 307 and 308 as the same POST.
HttpResult HttpPostCurlWithHeaders(const std::string& url, curl_slist* headers, std::string_view body,
                                   std::int32_t connect_timeout_ms, std::int32_t timeout_ms);
// Streams the body into a Windows path, through a temporary that becomes the file only when a 2xx
// reply's whole body has come (body_file.h); a failed download leaves nothing at the path. When the
// temporary cannot be opened, error_code is the errno value and nothing is sent or reported. A body
// past its bound (or a Content-Length it does not admit) ends with CURLE_FILESIZE_EXCEEDED, one
// shorter than its listed size with CURLE_PARTIAL_FILE, another final reply than 2xx below 400 with
// CURLE_HTTP_RETURNED_ERROR. A transfer that moves no byte for the setting
// "net.download_stall_seconds", or is not done within DownloadTimeAllowed of its bound, ends with
// CURLE_OPERATION_TIMEDOUT.
HttpResult HttpDownloadCurl(const std::string& url, std::wstring_view target_path, DownloadBound bound = {});
// A HEAD request, redirects followed; the headers land in result.header. A time-out of 0 means the
// "net" settings' deadline.
HttpResult HttpHeadCurl(const std::string& url, std::int32_t timeout_ms = 0);
// Posts a file as the multipart form "cache-control:", "content-type:", "file" (file name "data").
// A file that cannot be read is sent as an empty part. The reply's body lands in result.body. The
// upload is bounded as a download of the file's size is: no byte moved for
// "net.download_stall_seconds", or not done within DownloadTimeAllowed of its size, ends it with
// CURLE_OPERATION_TIMEDOUT; the low-speed rule holds as for every transfer.
HttpResult HttpUploadMultipart(const std::string& url, std::wstring_view file_path);

}  // namespace net
