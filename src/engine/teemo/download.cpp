// The transfer thread: probe, plan or resume the segments, run them on one libcurl multi handle,
// and commit the partial file onto the target.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/teemo/download_index.h"
#include "engine/teemo/job.h"
#include "engine/teemo/partial_file.h"
#include "engine/teemo/prefix_digest.h"
#include "engine/teemo/response_headers.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread_start.h"

namespace teemo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t kMinSegmentBytes = 512 * 1024;  // below this a request costs more than it gains
// Segments planned per connection when there are several: a connection that is done early takes a
// whole segment not yet started instead of cutting into a running request, which would fetch the
// bytes past the cut twice. A single connection has no one to share with and makes one request.
constexpr int kSegmentsPerConnection = 4;
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr std::size_t kMaxIndexBytes = 1 << 20;
constexpr milliseconds kPollStep{100};

struct Failure {
  Result result;
  bool retryable;
};

Failure FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return {Result::RESOLVE_FAILED, true};
    case CURLE_COULDNT_CONNECT: return {Result::CONNECT_FAILED, true};
    case CURLE_OPERATION_TIMEDOUT: return {Result::TIMED_OUT, true};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return {Result::TLS_FAILED, false};
    case CURLE_SSL_CONNECT_ERROR: return {Result::TLS_FAILED, true};
    case CURLE_TOO_MANY_REDIRECTS: return {Result::TOO_MANY_REDIRECTS, false};
    case CURLE_UNSUPPORTED_PROTOCOL: return {Result::UNSUPPORTED_SCHEME, false};
    case CURLE_URL_MALFORMAT: return {Result::INVALID_URL, false};
    // The only callback that aborts a transfer: a redirect from https to http.
    case CURLE_ABORTED_BY_CALLBACK: return {Result::UNSUPPORTED_SCHEME, false};
    case CURLE_OUT_OF_MEMORY: return {Result::OUT_OF_MEMORY, false};
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return {Result::CONNECTION_LOST, true};
    default: return {Result::TRANSFER_FAILED, true};
  }
}

Failure FromStatus(long status) {
  if (status >= 500) return {Result::HTTP_SERVER_ERROR, true};
  return {Result::HTTP_CLIENT_ERROR, status == 408 || status == 429};
}

long StatusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::int64_t ContentLengthOf(CURL* easy) {
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* headers) {
  static_cast<ResponseHeaders*>(headers)->AddLine(std::string_view(data, size * count));
  return size * count;
}

// Runs a chore on a thread of its own whenever asked, so the transfer thread never waits for it.
// Asks that come while the chore runs make one more run.
class SideThread {
 public:
  explicit SideThread(std::function<void()> chore) : chore_(std::move(chore)) {
    thread_ = std::thread(platform::WithSignalStack([this] { Loop(); }));
  }
  ~SideThread() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Ask() {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the chore has run for every ask made so far.
  void Settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !asked_ && !busy_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return closing_ || asked_; });
      if (closing_) return;
      asked_ = false;
      busy_ = true;
      lock.unlock();
      chore_();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  const std::function<void()> chore_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Saves the index off the transfer thread. It records what has been written, synced or not: a killed
// process leaves its writes to the kernel, and what a lost power cut short the final MD5 check finds.
// A newer snapshot replaces one not yet saved.
class IndexSaver {
 public:
  explicit IndexSaver(std::wstring path) : path_(std::move(path)) {}
  void Post(DownloadIndex snapshot) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(snapshot);
    }
    thread_.Ask();
  }
  // Drops a snapshot not yet saved, waits for a save under way, and saves this one here.
  bool SaveNow(const DownloadIndex& snapshot) {
    {
      std::lock_guard lock(mutex_);
      pending_.reset();
    }
    thread_.Settle();
    return Save(snapshot);
  }

 private:
  void SavePending() {
    std::optional<DownloadIndex> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot.swap(pending_);
    }
    if (snapshot) Save(*snapshot);
  }
  bool Save(const DownloadIndex& snapshot) { return platform::WriteFileBytes(path_, nlohmann::json(snapshot).dump()); }

  const std::wstring path_;
  std::mutex mutex_;
  std::optional<DownloadIndex> pending_;
  SideThread thread_{[this] { SavePending(); }};
};

class Download;

struct Segment {
  std::int64_t start = 0;
  std::int64_t end = -1;  // one past the last byte; -1 while a single stream's length is unknown
  std::int64_t received = 0;
  Download* owner = nullptr;

  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  ResponseHeaders response;
  bool ranged = false;        // the request asks for a range
  bool checked = false;       // the response's status and range passed
  bool complete = false;
  bool wants_stream = false;  // a whole file (200) came back for a range
  std::optional<Failure> failure;  // why the data callback refused the response
  int tries = 0;                   // failed tries in a row without progress
  int restarts = 0;                // failed tries in all
  net::DowngradeGuard downgrade;
  std::int64_t received_at_try = 0;
  Clock::time_point retry_at{};
  Clock::time_point last_data{};

  std::int64_t Next() const { return start + received; }
};

class Download {
 public:
  explicit Download(Job& job) : job_(job), s_(job.settings) {}
  ~Download() {
    for (auto& seg : segments_) EndRequest(*seg);
  }

  Result Run();
  size_t OnData(Segment& seg, const char* data, size_t length);

 private:
  struct FileInfo {
    std::int64_t size = -1;
    bool ranges = false;
    std::string validator;
  };

  Result CheckTarget();
  // The code of a file operation's failure (errno `error` at `path`), a full disk told apart; a
  // fault no retry can cure is kept for the caller.
  Result FileFailure(int error, Result otherwise, const std::wstring& path);
  bool PastDeadline() const { return job_.deadline && Clock::now() >= *job_.deadline; }
  // A listed size that `length` (-1: none) contradicts.
  bool Contradicts(std::int64_t length) const {
    return job_.limits.size >= 0 && length >= 0 && length != job_.limits.size;
  }
  Result Probe();
  std::optional<FileInfo> ProbeOnce(bool head, bool& retry, std::optional<FileInfo>& head_info);
  Result Perform(CURL* easy, CURLcode& code);
  bool WaitUnlessStopped(Clock::duration duration);
  CURL* NewEasy(net::DowngradeGuard& downgrade);
  Clock::duration Backoff(int tries) const;

  Result Prepare();
  Result Transfer();
  Result Finish(Result result);
  bool StartRequest(Segment& seg);
  void EndRequest(Segment& seg);
  void Finished(Segment& seg, CURLcode code);
  void Failed(Segment& seg, Failure failure);
  bool CheckResponse(Segment& seg);
  void TakeAsStream(Segment& seg);
  void Hold();
  DownloadIndex Snapshot() const;

  Job& job_;
  const TeemoSettings& s_;
  std::string ca_bundle_ = net::LoadNetSettings().ca_bundle;
  std::wstring target_, partial_path_, index_path_;
  FileInfo info_;
  bool stream_ = false;     // one request for the whole file, without resume
  bool resumable_ = false;  // ranges and a validator: the index is kept
  std::vector<std::unique_ptr<Segment>> segments_;
  PartialFile file_;
  std::unique_ptr<IndexSaver> saver_;
  // Follows the bytes written from the start while every byte is written once; dropped when a byte
  // is written again.
  std::unique_ptr<PrefixDigest> digest_;
  bool prepared_ = false;  // the partial file holds this download's bytes
  std::optional<Failure> fatal_;
};

size_t OnSegmentData(char* data, size_t size, size_t count, void* segment) {
  auto& seg = *static_cast<Segment*>(segment);
  return seg.owner->OnData(seg, data, size * count);
}

Clock::duration Download::Backoff(int tries) const {
  std::int64_t wait = s_.retry_backoff_ms;
  for (int i = 1; i < tries && wait < s_.retry_backoff_max_ms; ++i) wait *= 2;
  return milliseconds(std::min<std::int64_t>(wait, s_.retry_backoff_max_ms));
}

CURL* Download::NewEasy(net::DowngradeGuard& downgrade) {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, job_.url.c_str());
  downgrade = {};
  net::RefuseDowngrade(easy, downgrade);
  net::UseCloseOnExecSockets(easy);
  net::EndTrickles(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long{s_.max_redirects});
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle_.c_str());
  // Never a proxy from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long{s_.stall_ms});
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  return easy;
}

bool Download::WaitUnlessStopped(Clock::duration duration) {
  auto until = Clock::now() + duration;
  if (job_.deadline) until = std::min(until, *job_.deadline);
  while (!job_.stop_requested) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    curl_multi_poll(job_.multi, nullptr, 0, static_cast<int>(std::min(left, kPollStep).count()) + 1, nullptr);
  }
  return false;
}

Result Download::Perform(CURL* easy, CURLcode& code) {
  if (curl_multi_add_handle(job_.multi, easy) != CURLM_OK) return Result::INTERNAL_ERROR;
  Result result = Result::SUCCESSED;
  while (true) {
    if (job_.stop_requested) {
      result = Result::CANCELED;
      break;
    }
    int running = 0;
    curl_multi_perform(job_.multi, &running);
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(job_.multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        done = true;
      }
    if (done) break;
    curl_multi_poll(job_.multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
  curl_multi_remove_handle(job_.multi, easy);
  return result;
}

Result Download::FileFailure(int error, Result otherwise, const std::wstring& path) {
  if (IsLocalFault(error) && !job_.local_fault) {
    const std::string host = platform::HostPath(path).string();
    job_.local_fault = LocalFault{error, host.empty() ? platform::NarrowUtf8(path) : host};
  }
  return error == ENOSPC || error == EDQUOT ? Result::DISK_FULL : otherwise;
}

Result Download::CheckTarget() {
  CURLU* parsed = curl_url();
  std::string scheme;
  const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, job_.url.c_str(), 0) == CURLUE_OK;
  if (valid) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (!valid) return Result::INVALID_URL;
  if (scheme != "http" && scheme != "https") return Result::UNSUPPORTED_SCHEME;

  target_ = platform::NormalizePath(platform::WidenUtf8(job_.target));
  if (!platform::IsAbsolutePath(target_) || platform::PathFileName(target_).empty() ||
      platform::HostPath(target_).empty())
    return Result::INVALID_TARGET_PATH;
  if (platform::IsDirectory(target_)) return Result::TARGET_IS_FOLDER;
  errno = 0;
  if (!platform::CreateDirectories(platform::PathParent(target_))) {
    // No errno: a level of the path is there but is no folder.
    const int error = errno == 0 ? ENOTDIR : errno;
    return FileFailure(error, Result::CREATE_FOLDER_FAILED, platform::PathParent(target_));
  }
  partial_path_ = PartialPathFor(target_);
  index_path_ = IndexPathFor(target_);
  return Result::SUCCESSED;
}

// One probe request: HEAD, or GET of the first byte. Gives the file information when this request
// settles it; `retry` tells whether trying again later may help.
std::optional<Download::FileInfo> Download::ProbeOnce(bool head, bool& retry, std::optional<FileInfo>& head_info) {
  retry = false;
  net::DowngradeGuard downgrade;
  CURL* easy = NewEasy(downgrade);
  if (!easy) return std::nullopt;
  ResponseHeaders headers;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
  long timeout_ms = s_.stall_ms;
  if (job_.deadline) {
    const auto left = std::chrono::ceil<milliseconds>(*job_.deadline - Clock::now()).count();
    timeout_ms = static_cast<long>(std::clamp<std::int64_t>(left, 1, timeout_ms));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
    // The headers are all this request is for; the body is cut off at its first bytes.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  }
  CURLcode code = CURLE_OK;
  const Result performed = Perform(easy, code);
  const long status = StatusOf(easy);
  const std::int64_t length = ContentLengthOf(easy);
  curl_easy_cleanup(easy);
  if (performed != Result::SUCCESSED) {
    retry = false;
    return std::nullopt;
  }
  const bool cut_off = !head && code == CURLE_WRITE_ERROR && status > 0;
  if (code != CURLE_OK && !cut_off) {
    retry = FromCurl(code).retryable;
    return std::nullopt;
  }
  if (status < 200 || status > 299) {
    retry = FromStatus(status).retryable;
    return std::nullopt;
  }
  FileInfo info{length, false, ValidatorOf(headers)};
  if (head) {
    info.ranges = AcceptsByteRanges(headers);
    if (info.size > 0 && info.ranges) return info;
    head_info = info;  // the ranged GET may tell more
    return std::nullopt;
  }
  if (status == 206) {
    const std::string content_range = headers.Get("Content-Range").value_or("");
    const auto range = ParseContentRange(content_range);
    if (range && range->first == 0 && range->total > 0) return FileInfo{range->total, true, info.validator};
    // A total against the listed size, even one the range runs past, is another file's (Probe).
    if (const auto told = ReadContentRange(content_range); told && told->first == 0 && Contradicts(told->total))
      return FileInfo{told->total, true, info.validator};
    return std::nullopt;
  }
  return info;  // 200: the whole file, no ranges
}

Result Download::Probe() {
  const auto give_up = Clock::now() + milliseconds(s_.give_up_ms);
  for (int tries = 1;; ++tries) {
    if (PastDeadline()) return Result::TIMED_OUT;
    bool retry_head = false, retry_get = false;
    std::optional<FileInfo> head_info;
    std::optional<FileInfo> info = ProbeOnce(true, retry_head, head_info);
    if (!info && !job_.stop_requested) info = ProbeOnce(false, retry_get, head_info);
    if (job_.stop_requested) return Result::CANCELED;
    if (!info) info = head_info;  // a HEAD answer without ranges still allows one stream
    if (info) {
      // Another size than the list's is another file: nothing of it is worth fetching.
      if (Contradicts(info->size)) return Result::SIZE_MISMATCH;
      info_ = *info;
      return Result::SUCCESSED;
    }
    if (PastDeadline()) return Result::TIMED_OUT;
    if (!(retry_head || retry_get) || tries >= s_.max_tries || Clock::now() + Backoff(tries) >= give_up)
      return Result::FETCH_FILE_INFO_FAILED;
    if (!WaitUnlessStopped(Backoff(tries))) return Result::CANCELED;
  }
}

DownloadIndex Download::Snapshot() const {
  DownloadIndex index{job_.url, info_.size, info_.validator, {}};
  for (const auto& seg : segments_) index.segments.push_back({seg->start, seg->end, seg->received});
  return index;
}

Result Download::Prepare() {
  const bool segmented = info_.size > 0 && info_.ranges;
  resumable_ = segmented && !info_.validator.empty();
  std::optional<DownloadIndex> index;
  if (resumable_) {
    const auto size = platform::FileSize(index_path_);
    if (size && *size <= kMaxIndexBytes)
      if (const auto text = platform::ReadFileBytes(index_path_)) index = ParseDownloadIndex(*text);
    // The partial file must be the one the index describes: same URL, same version, full size.
    if (index && !(index->url == job_.url && index->size == info_.size && index->validator == info_.validator &&
                   index->Consistent() && platform::FileSize(partial_path_) == static_cast<std::uint64_t>(info_.size)))
      index.reset();
  }
  if (!index) platform::RemoveFile(index_path_);
  prepared_ = true;
  if (!index)
    if (int error = file_.Resize(0)) return FileFailure(error, Result::OPEN_FILE_FAILED, partial_path_);

  std::vector<SegmentProgress> plan;
  if (index) {
    plan = index->segments;
  } else if (segmented) {
    plan = PlanSegments(info_.size, job_.threads > 1 ? job_.threads * kSegmentsPerConnection : 1, kMinSegmentBytes);
    if (int error = file_.Reserve(info_.size)) return FileFailure(error, Result::PREALLOCATE_FAILED, partial_path_);
  } else {
    stream_ = true;
    plan = {{0, -1, 0}};
  }
  for (const SegmentProgress& p : plan) {
    auto seg = std::make_unique<Segment>();
    seg->start = p.start;
    seg->end = p.end;
    seg->received = p.received;
    seg->complete = p.end >= 0 && p.received == p.end - p.start;
    seg->owner = this;
    job_.downloaded += p.received;
    segments_.push_back(std::move(seg));
  }
  job_.total = std::max<std::int64_t>(info_.size, 0);
  if (job_.limits.digest)
    if (platform::UniqueFd reader = file_.OpenReader()) {
      digest_ = std::make_unique<PrefixDigest>(std::move(reader));
      // What a resumed file holds already is hashed first.
      for (const auto& seg : segments_) digest_->Written(seg->start, seg->received);
    }
  if (resumable_) {
    saver_ = std::make_unique<IndexSaver>(index_path_);
    saver_->Post(Snapshot());
  }
  return Result::SUCCESSED;
}

bool Download::StartRequest(Segment& seg) {
  CURL* easy = NewEasy(seg.downgrade);
  if (!easy) return false;
  seg.easy = easy;
  seg.response = ResponseHeaders();
  seg.checked = false;
  seg.wants_stream = false;
  seg.failure.reset();
  seg.received_at_try = seg.received;
  seg.last_data = Clock::now();
  seg.ranged = !stream_;
  if (seg.ranged) {
    const std::string range = std::to_string(seg.Next()) + "-" + std::to_string(seg.end - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    // A changed file answers with all of it instead of the range, which is then taken whole.
    if (!info_.validator.empty()) {
      seg.request_headers = curl_slist_append(nullptr, ("If-Range: " + info_.validator).c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, seg.request_headers);
    }
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &seg.response);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnSegmentData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &seg);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &seg);
  if (curl_multi_add_handle(job_.multi, easy) != CURLM_OK) {
    EndRequest(seg);
    return false;
  }
  return true;
}

void Download::EndRequest(Segment& seg) {
  if (seg.easy) {
    curl_multi_remove_handle(job_.multi, seg.easy);
    curl_easy_cleanup(seg.easy);
    seg.easy = nullptr;
  }
  if (seg.request_headers) curl_slist_free_all(seg.request_headers);
  seg.request_headers = nullptr;
}

bool Download::CheckResponse(Segment& seg) {
  const long status = StatusOf(seg.easy);
  if (seg.ranged && status == 206) {
    const std::string content_range = seg.response.Get("Content-Range").value_or("");
    const auto told = ReadContentRange(content_range);
    const auto range = ParseContentRange(content_range);
    if (told && Contradicts(told->total)) {
      // Another size than the list's, larger or smaller, is another file: no later attempt gets
      // the listed one.
      seg.failure = Failure{Result::SIZE_MISMATCH, false};
    } else if (!range) {
      seg.failure = Failure{Result::INVALID_RESPONSE, true};
    } else if (const std::string validator = ValidatorOf(seg.response);
               range->total != info_.size || (!validator.empty() && validator != info_.validator)) {
      // Another version of the file (a server that ignores If-Range answers with its range anyway):
      // its bytes must not be spliced onto the ones already written.
      seg.failure = Failure{Result::REMOTE_FILE_CHANGED, false};
    } else if (range->first != seg.Next()) {
      seg.failure = Failure{Result::RANGE_MISMATCH, true};
    }
  } else if (seg.ranged && status == 200) {
    seg.wants_stream = true;
  } else if (status == 416) {
    seg.failure = Failure{Result::REMOTE_FILE_CHANGED, false};
  } else if (status != 200) {
    seg.failure = status >= 200 && status < 300 ? Failure{Result::INVALID_RESPONSE, true} : FromStatus(status);
  } else if (stream_) {
    const std::int64_t length = ContentLengthOf(seg.easy);
    if (Contradicts(length)) {
      seg.failure = Failure{Result::SIZE_MISMATCH, false};
    } else {
      seg.end = length >= 0 ? length : -1;
      job_.total = std::max<std::int64_t>(length, 0);
    }
  }
  seg.checked = !seg.failure && !seg.wants_stream;
  return seg.checked;
}

size_t Download::OnData(Segment& seg, const char* data, size_t length) {
  if (!seg.checked && !CheckResponse(seg)) return seg.wants_stream ? CURL_WRITEFUNC_PAUSE : 0;
  // A stream of unknown length ends at the listed size at the latest.
  const std::int64_t end = seg.end >= 0 ? seg.end : job_.limits.size;
  size_t take = length;
  if (end >= 0) take = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), end - seg.Next()));
  if (take > 0) {
    if (int error = file_.WriteAt(seg.Next(), data, take)) {
      seg.failure = Failure{FileFailure(error, Result::WRITE_FAILED, partial_path_), false};
      return 0;
    }
    if (digest_) digest_->Written(seg.Next(), static_cast<std::int64_t>(take));
    seg.received += static_cast<std::int64_t>(take);
    job_.downloaded += static_cast<std::int64_t>(take);
    seg.last_data = Clock::now();
  }
  if (seg.end >= 0 && seg.Next() == seg.end) {
    seg.complete = true;
    // The rest belongs to the segment after this one (it was split off while this request ran).
    if (take < length) return 0;
  } else if (take < length) {
    seg.failure = Failure{Result::SIZE_MISMATCH, false};
    return 0;
  }
  return length;
}

void Download::Failed(Segment& seg, Failure failure) {
  if (!failure.retryable) {
    fatal_ = failure;
    return;
  }
  // Progress shortens the back-off, never the bound on restarts.
  if (seg.received > seg.received_at_try) seg.tries = 0;
  ++seg.tries;
  ++seg.restarts;
  if (stream_) {
    // Without ranges there is no resuming: the stream starts over, over any bytes already hashed.
    if (seg.received > 0) digest_.reset();
    job_.downloaded -= seg.received;
    seg.received = 0;
  }
  if (seg.tries >= s_.max_tries || seg.restarts > s_.max_restarts) {
    fatal_ = failure;
    return;
  }
  seg.retry_at = Clock::now() + Backoff(seg.tries);
}

void Download::Finished(Segment& seg, CURLcode code) {
  if (!seg.checked && !seg.failure && !seg.wants_stream && code == CURLE_OK) CheckResponse(seg);
  const std::optional<Failure> refused = seg.failure;
  // A request's only time-out once connected is the low-speed rule: the server trickles.
  curl_off_t connected_us = 0;
  curl_easy_getinfo(seg.easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  EndRequest(seg);
  if (seg.complete) return;
  if (refused) {
    Failed(seg, *refused);
  } else if (code == CURLE_OPERATION_TIMEDOUT && connected_us > 0) {
    Failed(seg, Failure{Result::STALLED, true});
  } else if (code != CURLE_OK) {
    Failed(seg, FromCurl(code));
  } else if (seg.end < 0 || seg.Next() == seg.end) {
    seg.complete = true;  // a stream of unknown length ends with its connection; an empty file has no data
  } else {
    Failed(seg, Failure{Result::CONNECTION_LOST, true});  // shorter than asked
  }
}

// A 200 to a range: the server sends the whole file. That response becomes the one stream; every
// other request ends and the file starts over.
void Download::TakeAsStream(Segment& seg) {
  for (auto& other : segments_)
    if (other.get() != &seg) EndRequest(*other);
  auto kept = std::find_if(segments_.begin(), segments_.end(), [&](const auto& p) { return p.get() == &seg; });
  std::unique_ptr<Segment> stream = std::move(*kept);
  segments_.clear();
  saver_.reset();
  digest_.reset();
  platform::RemoveFile(index_path_);
  stream_ = true;
  resumable_ = false;
  stream->start = 0;
  stream->received = 0;
  stream->ranged = false;
  stream->wants_stream = false;
  stream->tries = 0;
  stream->restarts = 0;
  const std::int64_t length = ContentLengthOf(stream->easy);
  stream->end = length >= 0 ? length : -1;
  job_.downloaded = 0;
  job_.total = std::max<std::int64_t>(length, 0);
  if (Contradicts(length)) {
    fatal_ = Failure{Result::SIZE_MISMATCH, false};
  } else if (int error = length >= 0 ? file_.Reserve(length) : file_.Resize(0)) {
    fatal_ = Failure{FileFailure(error, Result::PREALLOCATE_FAILED, partial_path_), false};
  }
  stream->checked = true;
  segments_.push_back(std::move(stream));
  if (!fatal_) curl_easy_pause(segments_.front()->easy, CURLPAUSE_CONT);
}

void Download::Hold() {
  if (stream_) {
    if (segments_.front()->easy) curl_easy_pause(segments_.front()->easy, CURLPAUSE_ALL);
    return;
  }
  // Ranged requests end and start again from their offsets on resume.
  for (auto& seg : segments_) EndRequest(*seg);
  if (resumable_) saver_->SaveNow(Snapshot());
}

Result Download::Transfer() {
  auto next_index = Clock::now() + milliseconds(s_.index_interval_ms);
  std::int64_t indexed = job_.downloaded;  // what the last saved index held
  std::int64_t gained = job_.downloaded;
  auto gained_at = Clock::now();
  bool held = false;
  Clock::time_point held_since{};
  while (true) {
    if (job_.stop_requested) return Result::CANCELED;
    const bool paused = job_.state == State::kPaused;
    // The time the caller holds the download paused is not the download's: its deadline moves on.
    if (!held && PastDeadline()) return Result::TIMED_OUT;
    if (paused && !held) {
      Hold();
      held = true;
      held_since = Clock::now();
    } else if (!paused && held) {
      held = false;
      if (job_.deadline) *job_.deadline += Clock::now() - held_since;
      if (stream_ && segments_.front()->easy) curl_easy_pause(segments_.front()->easy, CURLPAUSE_CONT);
      for (auto& seg : segments_) seg->last_data = Clock::now();
    }
    const auto now = Clock::now();
    if (!paused) {
      int active = 0;
      for (auto& seg : segments_) active += seg->easy ? 1 : 0;
      for (size_t i = 0; i < segments_.size() && active < job_.threads; ++i) {
        Segment& seg = *segments_[i];
        if (seg.complete || seg.easy || seg.retry_at > now) continue;
        if (!StartRequest(seg)) return Result::CURL_INIT_FAILED;
        ++active;
      }
    }

    int running = 0;
    if (curl_multi_perform(job_.multi, &running) != CURLM_OK) return Result::INTERNAL_ERROR;
    int left = 0;
    bool request_ended = false;
    while (CURLMsg* msg = curl_multi_info_read(job_.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* seg = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &seg);
      if (seg) Finished(*reinterpret_cast<Segment*>(seg), msg->data.result);
      request_ended = true;
    }
    for (auto& seg : segments_)
      if (seg->wants_stream && seg->easy) {
        TakeAsStream(*seg);
        break;
      }
    if (fatal_) return fatal_->result;
    if (std::all_of(segments_.begin(), segments_.end(), [](const auto& seg) { return seg->complete; }))
      return Result::SUCCESSED;

    if (paused || job_.downloaded != gained) {
      gained = job_.downloaded;
      gained_at = Clock::now();
    } else if (Clock::now() - gained_at >= milliseconds(s_.give_up_ms)) {
      return Result::STALLED;
    }
    if (!paused) {
      const auto stalled_before = Clock::now() - milliseconds(s_.stall_ms);
      for (auto& seg : segments_)
        if (seg->easy && !seg->wants_stream && seg->last_data < stalled_before) {
          EndRequest(*seg);
          Failed(*seg, Failure{Result::STALLED, true});
        }
      if (fatal_) return fatal_->result;
    }
    if (resumable_ && Clock::now() >= next_index) {
      if (job_.downloaded != indexed) saver_->Post(Snapshot());
      indexed = job_.downloaded;
      next_index = Clock::now() + milliseconds(s_.index_interval_ms);
    }
    // A connection whose request ended takes the next segment at once, not after a poll step that
    // nothing may cut short when every request ended together.
    if (!request_ended) curl_multi_poll(job_.multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
}

// Ends every request; a complete file goes onto the target, an incomplete one stays for a resume
// when it can be resumed and is removed when it cannot.
Result Download::Finish(Result result) {
  for (auto& seg : segments_) EndRequest(*seg);
  if (result == Result::SUCCESSED) {
    saver_.reset();
    std::int64_t size = 0;
    for (const auto& seg : segments_) size += seg->received;
    // A stream's length is whatever its last response brought.
    if (stream_)
      if (int error = file_.Resize(size)) return FileFailure(error, Result::WRITE_FAILED, partial_path_);
    if (int error = file_.CommitTo(target_)) return FileFailure(error, Result::RENAME_FAILED, target_);
    if (digest_) job_.digest = digest_->Finish(size);
    digest_.reset();
    platform::RemoveFile(index_path_);
    job_.total = size;
    job_.downloaded = size;
    return result;
  }
  // Another version of the file: nothing written so far is worth resuming.
  const bool start_over = result == Result::REMOTE_FILE_CHANGED;
  if (resumable_ && saver_ && !start_over) {
    saver_->SaveNow(Snapshot());
    saver_.reset();
    file_.Close();
  } else if (file_.is_open()) {
    saver_.reset();
    // Removed while still locked. A partial file this download never touched (its probe failed)
    // keeps an earlier download's bytes for a later resume; an empty one is its own.
    if (prepared_ || file_.Size() == 0) {
      platform::RemoveFile(index_path_);
      platform::RemoveFile(partial_path_);
    }
    file_.Close();
  }
  return result;
}

Result Download::Run() {
  if (!job_.multi) return Result::CURL_INIT_FAILED;
  if (Result r = CheckTarget(); r != Result::SUCCESSED) return r;
  // The partial file is locked for the whole download: a second download of the same target ends
  // here instead of cutting it.
  if (int error = file_.Open(partial_path_, false))
    return error == EBUSY ? Result::ALREADY_RUNNING : FileFailure(error, Result::OPEN_FILE_FAILED, partial_path_);
  // Held by nobody else, so no save of its index is under way: what one left is of a killed process.
  platform::RemoveLeftWriteTemporaries(index_path_);
  if (Result r = Probe(); r != Result::SUCCESSED) return Finish(r);
  if (Result r = Prepare(); r != Result::SUCCESSED) return Finish(r);
  job_.transferring = true;
  return Finish(Transfer());
}

}  // namespace

void RemovePartialDownload(const std::string& target) {
  const std::wstring path = platform::NormalizePath(platform::WidenUtf8(target));
  const std::wstring partial = PartialPathFor(path);
  // Locked first: a download that holds the partial file keeps all of it.
  PartialFile file;
  if (file.Open(partial, false) != 0) return;
  platform::RemoveFile(IndexPathFor(path));
  platform::RemoveLeftWriteTemporaries(IndexPathFor(path));
  platform::RemoveFile(partial);
}

Result RunDownload(Job& job) {
  try {
    return Download(job).Run();
  } catch (const std::bad_alloc&) {
    return Result::OUT_OF_MEMORY;
  }
}

}  // namespace teemo
