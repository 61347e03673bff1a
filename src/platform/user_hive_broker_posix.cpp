#include "platform/user_hive_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dir_fd.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/sqlite_connection.h"
#include "platform/text.h"
#include "platform/wait_notes.h"

namespace platform::user_hive {
namespace {

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void PutText(std::string& out, const std::wstring& text) { PutBytes(out, NarrowUtf8(text)); }

// Reads what PutU32 and PutBytes wrote; every read past the end fails the whole body.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}
  bool U32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
    rest_.remove_prefix(4);
    return true;
  }
  // A field of at most `max` bytes.
  bool Bytes(std::string& out, std::size_t max = kMaxMessageBytes) {
    std::uint32_t n = 0;
    if (!U32(n) || n > max || rest_.size() < n) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  // A text of at most `max_chars` characters: a longer one is refused before it is widened.
  bool Text(std::wstring& out, std::size_t max_chars = kMaxMessageBytes) {
    std::string bytes;
    if (!Bytes(bytes, 4 * max_chars)) return false;  // UTF-8 takes at most 4 bytes a character
    out = WidenUtf8(bytes);
    return out.size() <= max_chars;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void PutTree(std::string& out, const RegTree& tree) {
  PutU32(out, static_cast<std::uint32_t>(tree.values.size()));
  for (const RegTree::Value& value : tree.values) {
    PutText(out, value.name);
    PutU32(out, value.type);
    PutBytes(out, value.data);
  }
  PutU32(out, static_cast<std::uint32_t>(tree.keys.size()));
  for (const RegTree::Key& key : tree.keys) {
    PutText(out, key.name);
    PutTree(out, key.tree);
  }
}

// A key or value is made only once its bytes are read, never from a count alone, and the whole is
// held to the bounds of one replacement and the registry's names, so a hostile body costs no more
// than its bytes.
bool ReadTree(BodyReader& in, RegTree& tree, RegTreeBudget& budget, int depth) {
  if (depth > kMaxReplacedDepth) return false;
  std::uint32_t values = 0;
  if (!in.U32(values)) return false;
  for (std::uint32_t i = 0; i < values; ++i) {
    RegTree::Value value;
    if (!in.Text(value.name, kMaxValueNameChars) || !in.U32(value.type) || !in.Bytes(value.data, kMaxReplacedBytes) ||
        !budget.Take(value.data.size())) {
      return false;
    }
    tree.values.push_back(std::move(value));
  }
  std::uint32_t keys = 0;
  if (!in.U32(keys)) return false;
  for (std::uint32_t i = 0; i < keys; ++i) {
    RegTree::Key key;
    if (!budget.Take(0) || !in.Text(key.name, kMaxKeyNameChars) || !IsKeyName(key.name)) return false;
    tree.keys.push_back(std::move(key));
    if (!ReadTree(in, tree.keys.back().tree, budget, depth + 1)) return false;
  }
  return true;
}

LSTATUS OpenBelowUserRoot(const std::wstring& key, HKEY& opened) {
  opened = HKEY_CURRENT_USER;
  if (key.empty()) return kErrorSuccess;
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &opened);
  // The key the caller holds is gone.
  return status == kErrorFileNotFound ? kErrorKeyDeleted : status;
}

// A name of any length at `index`: asked again with the length the hive gave.
template <class F>
LSTATUS ReadName(std::wstring& name, F&& ask) {
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD chars = static_cast<DWORD>(buffer.size());
    const LSTATUS status = ask(buffer.data(), &chars);
    if (status == kErrorMoreData && chars > buffer.size()) {
      buffer.resize(chars);
      continue;
    }
    if (status == kErrorSuccess) name.assign(buffer.data(), chars);
    return status;
  }
  return kErrorMoreData;
}

// The helper's side: the call made on this process's own hive through the registry's own calls.
Reply Execute(const Call& c) {
  Reply r;
  if (c.op == Op::kCheck) {
    r.notice = CheckUserHive();
    if (r.notice.size() > kMaxNoticeBytes) {
      std::size_t keep = kMaxNoticeBytes;
      while (keep > 0 && (static_cast<unsigned char>(r.notice[keep]) & 0xC0) == 0x80) --keep;  // not in a character
      r.notice.resize(keep);
    }
    return r;
  }
  if (c.op == Op::kWriteDatabase) {
    const auto parts = DecodeTexts(c.data);
    if (!parts || parts->size() < 2) {
      r.status = SQLITE_MISUSE;
      return r;
    }
    std::string why;
    r.status = WriteOwnDatabase(c.key, (*parts)[0], (*parts)[1], {parts->begin() + 2, parts->end()}, why);
    return r;
  }
  HKEY key = nullptr;
  r.status = OpenBelowUserRoot(c.key, key);
  if (r.status != kErrorSuccess) return r;
  const wchar_t* value = c.value_name.c_str();
  switch (c.op) {
    case Op::kCheck:
    case Op::kWriteDatabase: break;
    case Op::kOpen:
    case Op::kCreate: {
      HKEY sub = nullptr;
      DWORD disposition = 0;
      r.status = c.op == Op::kOpen ? RegOpenKeyExW(key, c.sub_key.c_str(), 0, KEY_ALL_ACCESS, &sub)
                                   : RegCreateKeyExW(key, c.sub_key.c_str(), 0, KEY_ALL_ACCESS, &sub, &disposition);
      r.disposition = disposition;
      if (sub) RegCloseKey(sub);
      break;
    }
    case Op::kQuery: {
      DWORD size = 0;
      r.status = RegQueryValueExW(key, value, &r.type, nullptr, &size);
      if (r.status != kErrorSuccess) break;
      r.data.resize(size);
      r.status = RegQueryValueExW(key, value, &r.type, reinterpret_cast<BYTE*>(r.data.data()), &size);
      r.data.resize(r.status == kErrorSuccess ? size : 0);
      break;
    }
    case Op::kSet:
      r.status = RegSetValueExW(key, value, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                                static_cast<DWORD>(c.data.size()));
      break;
    case Op::kDeleteValue: r.status = RegDeleteValueW(key, value); break;
    case Op::kDeleteKey: r.status = RegDeleteKeyW(key, c.sub_key.c_str()); break;
    case Op::kDeleteTree: r.status = RegDeleteTreeW(key, c.sub_key.c_str()); break;
    case Op::kReplaceTree: {
      if (c.type == 0) {
        r.status = RegReplaceTreeW(key, c.sub_key.c_str(), nullptr);
        break;
      }
      const std::optional<RegTree> tree = DecodeTree(c.data);
      r.status = tree ? RegReplaceTreeW(key, c.sub_key.c_str(), &*tree) : kErrorInvalidParameter;
      break;
    }
    case Op::kEnumKey:
      r.status = ReadName(r.name, [&](wchar_t* name, DWORD* chars) { return RegEnumKeyExW(key, c.index, name, chars); });
      break;
    case Op::kEnumValue: {
      DWORD size = 0;
      r.status = ReadName(r.name, [&](wchar_t* name, DWORD* chars) {
        return RegEnumValueW(key, c.index, name, chars, &r.type, nullptr, &size);
      });
      if (r.status != kErrorSuccess) break;
      r.data.resize(size);
      std::vector<wchar_t> name(r.name.size() + 1);
      DWORD chars = static_cast<DWORD>(name.size());
      r.status = RegEnumValueW(key, c.index, name.data(), &chars, &r.type, reinterpret_cast<BYTE*>(r.data.data()), &size);
      r.data.resize(r.status == kErrorSuccess ? size : 0);
      break;
    }
  }
  if (key != HKEY_CURRENT_USER) RegCloseKey(key);
  return r;
}

std::uint32_t FrameLength(const char header[4]) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  return n;
}

// The helper's loop: a call, its reply, until root closes its end (or sends no call).
int Serve(int fd) {
  for (;;) {
    char header[4];
    if (!ReadAll(fd, header, sizeof header)) return 0;
    const std::uint32_t length = FrameLength(header);
    if (length > kMaxMessageBytes) return 1;
    std::string body(length, '\0');
    if (!ReadAll(fd, body.data(), body.size())) return 0;
    const auto call = DecodeCall(body);
    if (!call) return 1;
    if (!WriteAll(fd, Frame(Encode(Execute(*call))))) return 0;
  }
}

// The helper is this program started with kServeArgument and a socket for its standard input: it
// serves there and ends, before main.
__attribute__((constructor)) void ServeIfAsked(int argc, char** argv, char**) {
  if (argc != 2 || std::strcmp(argv[1], kServeArgument) != 0) return;
  struct stat st {};
  if (fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  _exit(Serve(0));
}

enum class Outcome { kDone, kFailed, kInterrupted };

// How many reply time-outs the calls of a run wait for in all, and how many exchanges it makes at
// most: a copy of the largest tree a run keeps (RegTreeBudget) takes fewer than a third of them.
constexpr int kRepliesPerRun = 6;
constexpr std::uint32_t kExchangesPerRun = 1u << 16;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, the deadline passes or `interrupt_fd` is readable.
Outcome WaitReady(int fd, short events, Clock::time_point deadline, int interrupt_fd) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Outcome::kFailed;
    pollfd fds[2] = {{fd, events, 0}, {interrupt_fd, POLLIN, 0}};
    const int n = poll(fds, interrupt_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return Outcome::kFailed;
    if (n <= 0) continue;
    if (interrupt_fd >= 0 && (fds[1].revents & POLLIN)) return Outcome::kInterrupted;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return Outcome::kDone;
  }
}

Outcome SendAll(int fd, std::string_view bytes, Clock::time_point deadline, int interrupt_fd) {
  while (!bytes.empty()) {
    if (const Outcome ready = WaitReady(fd, POLLOUT, deadline, interrupt_fd); ready != Outcome::kDone) return ready;
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Outcome::kFailed;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Outcome::kDone;
}

Outcome ReceiveAll(int fd, char* out, std::size_t size, Clock::time_point deadline, int interrupt_fd) {
  while (size > 0) {
    if (const Outcome ready = WaitReady(fd, POLLIN, deadline, interrupt_fd); ready != Outcome::kDone) return ready;
    const ssize_t n = recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Outcome::kFailed;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Outcome::kDone;
}

// The longest reply frame a call may have: only a value's read carries a value; any other reply
// holds at most a name and a notice (a write on the user's file: its status alone), so a reply
// stream costs root no more than what the call reads.
std::size_t MaxReplyBytes(Op op) {
  constexpr std::size_t kFields = 6 * 4;  // status, type, disposition and three lengths
  switch (op) {
    case Op::kQuery: return kFields + kMaxValueBytes;
    case Op::kEnumValue: return kFields + kMaxValueBytes + 4 * kMaxValueNameChars;
    case Op::kEnumKey: return kFields + 4 * kMaxKeyNameChars;
    case Op::kCheck: return kFields + kMaxNoticeBytes;
    default: return kFields;
  }
}

// Whether the reply is one the call may have: a subkey's name is a key name of the registry's.
bool Answers(const Call& call, const Reply& reply) {
  return call.op != Op::kEnumKey || reply.status != kErrorSuccess || IsKeyName(reply.name);
}

Outcome ExchangeWithin(int fd, const Call& call, Reply& reply, unsigned timeout_ms, int interrupt_fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string body = Encode(call);
  if (body.size() > kMaxMessageBytes) {
    // The caller's own call is past what one message carries: that call fails, as a value past the
    // hive's own limit does, and the helper serves on.
    reply = Reply{.status = static_cast<std::int32_t>(kErrorBadDb)};
    return Outcome::kDone;
  }
  if (const Outcome sent = SendAll(fd, Frame(body), deadline, interrupt_fd); sent != Outcome::kDone) return sent;
  char header[4];
  if (const Outcome got = ReceiveAll(fd, header, sizeof header, deadline, interrupt_fd); got != Outcome::kDone) return got;
  const std::uint32_t length = FrameLength(header);
  if (length > MaxReplyBytes(call.op)) return Outcome::kFailed;
  std::string answer(length, '\0');
  if (const Outcome got = ReceiveAll(fd, answer.data(), answer.size(), deadline, interrupt_fd); got != Outcome::kDone) {
    return got;
  }
  auto decoded = DecodeReply(answer);
  if (!decoded || !Answers(call, *decoded)) return Outcome::kFailed;
  reply = std::move(*decoded);
  return Outcome::kDone;
}

// The helpers' process descriptors: the hive's and the user's files'.
std::atomic<int> g_helper_pidfds[2] = {-1, -1};

// Ends the helpers at this process's end: closing root's end would leave a helper held in a lock of
// the user's to run on.
void KillHelperAtExit() {
  for (const auto& slot : g_helper_pidfds) {
    const int pidfd = slot.load();
    if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
}

// Root's side: the helper, started on first use, and its connection. One call at a time.
class Broker {
 public:
  explicit Broker(std::atomic<int>& pidfd_at_exit) : pidfd_at_exit_(pidfd_at_exit) {}

  bool Make(const std::string& hive, const Call& call, Reply& reply) {
    std::lock_guard lock(mutex_);
    // Another sandbox (or user) than the helper's: a helper of its own.
    if (hive != hive_) {
      End();
      hive_ = hive;
      failed_ = false;
      waited_ = {};
      exchanges_ = 0;
    }
    if (failed_) return false;
    std::uint64_t pending = 0;
    while (read(interrupt_.get(), &pending, sizeof pending) > 0) {
    }
    if (!connection_ && !Start()) {
      failed_ = true;
      return false;
    }
    // Each reply within the setting, all of them within kRepliesPerRun times it, each counted to the
    // microsecond, and at most kExchangesPerRun of them: neither a helper the user stops and resumes
    // nor one that answers at once, call after call, holds the run longer.
    const std::chrono::microseconds reply_time = std::chrono::milliseconds(PlatformSettings().user_hive_reply_ms);
    const auto left = std::min(reply_time, kRepliesPerRun * reply_time - waited_);
    const auto start = Clock::now();
    // What a stop's guard names when the answer holds the run: the helper's socket, for this hive.
    const WaitNote waiting("the user's hive helper's answer on its socket, for " + hive);
    const Outcome outcome =
        left.count() > 0 && ++exchanges_ <= kExchangesPerRun
            ? ExchangeWithin(connection_.get(), call, reply,
                             static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(left).count()),
                             interrupt_.get())
            : Outcome::kFailed;
    waited_ += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (outcome == Outcome::kDone) return true;
    End();
    failed_ = outcome != Outcome::kInterrupted;
    return false;
  }

  void Interrupt() {
    const std::uint64_t one = 1;
    (void)!write(interrupt_.get(), &one, sizeof one);
  }

 private:
  bool Start() {
    const UniqueFd program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    int ends[2];
    if (!program || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd own(ends[0]);
    const UniqueFd helpers(ends[1]);
    StartOptions options;
    options.application = L"kestrun-user-hive";
    options.argv = {L"kestrun-user-hive", WidenUtf8(kServeArgument)};
    options.program_fd = program.get();
    options.de_elevated = true;
    options.standard_input = helpers.get();
    StartResult started = StartProcess(options);
    if (!started.process) return false;
    process_ = std::move(started.process);
    pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, process_->id(), 0)));
    pidfd_at_exit_ = pidfd_.get();
    static const bool registered = std::atexit(KillHelperAtExit) == 0 && std::at_quick_exit(KillHelperAtExit) == 0;
    (void)registered;
    connection_ = std::move(own);
    return true;
  }

  void End() {
    pidfd_at_exit_ = -1;
    connection_.reset();
    if (process_) process_->Terminate(1);
    process_.reset();
    pidfd_.reset();
  }

  std::atomic<int>& pidfd_at_exit_;
  std::mutex mutex_;
  std::string hive_;
  UniqueFd interrupt_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  UniqueFd connection_;
  std::optional<Process> process_;
  UniqueFd pidfd_;
  bool failed_ = false;
  std::chrono::microseconds waited_{0};
  std::uint32_t exchanges_ = 0;
};

// Never destroyed: a detached thread may still call on the hive while the process exits.
Broker& TheBroker() {
  static Broker& broker = *new Broker(g_helper_pidfds[0]);
  return broker;
}

Broker& TheFilesBroker() {
  static Broker& broker = *new Broker(g_helper_pidfds[1]);
  return broker;
}

}  // namespace

bool Brokered() { return geteuid() == 0 && SandboxUser().uid != 0; }

bool Make(const std::string& hive, const Call& call, Reply& reply) { return TheBroker().Make(hive, call, reply); }

bool MakeOnUsersFile(const Call& call, Reply& reply) {
  return TheFilesBroker().Make(NarrowUtf8(call.key), call, reply);
}

void Interrupt() {
  if (!Brokered()) return;
  TheBroker().Interrupt();
  TheFilesBroker().Interrupt();
}

std::string Frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string Encode(const Call& c) {
  std::string out(1, static_cast<char>(c.op));
  PutText(out, c.key);
  PutText(out, c.sub_key);
  PutText(out, c.value_name);
  PutU32(out, c.type);
  PutBytes(out, c.data);
  PutU32(out, c.index);
  return out;
}

std::string Encode(const Reply& r) {
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(r.status));
  PutU32(out, r.type);
  PutU32(out, r.disposition);
  PutBytes(out, r.data);
  PutText(out, r.name);
  PutBytes(out, r.notice);
  return out;
}

std::optional<Call> DecodeCall(std::string_view body) {
  if (body.empty()) return std::nullopt;
  Call c;
  const auto op = static_cast<std::uint8_t>(body[0]);
  if (op < static_cast<std::uint8_t>(Op::kCheck) || op > static_cast<std::uint8_t>(Op::kWriteDatabase)) return std::nullopt;
  c.op = static_cast<Op>(op);
  BodyReader in(body.substr(1));
  if (!in.Text(c.key) || !in.Text(c.sub_key) || !in.Text(c.value_name) || !in.U32(c.type) || !in.Bytes(c.data) ||
      !in.U32(c.index) || !in.AtEnd()) {
    return std::nullopt;
  }
  return c;
}

std::optional<Reply> DecodeReply(std::string_view body) {
  Reply r;
  BodyReader in(body);
  std::uint32_t status = 0;
  // A value of the registry's size at most, no name longer than a value's and a notice of a log line.
  if (!in.U32(status) || !in.U32(r.type) || !in.U32(r.disposition) || !in.Bytes(r.data, kMaxValueBytes) ||
      !in.Text(r.name, kMaxValueNameChars) || !in.Bytes(r.notice, kMaxNoticeBytes) || !in.AtEnd()) {
    return std::nullopt;
  }
  r.status = static_cast<std::int32_t>(status);
  return r;
}

std::string EncodeTree(const RegTree& tree) {
  std::string out;
  PutTree(out, tree);
  return out;
}

std::optional<RegTree> DecodeTree(std::string_view body) {
  RegTree tree;
  BodyReader in(body);
  RegTreeBudget budget;
  if (!ReadTree(in, tree, budget, 0) || !in.AtEnd()) return std::nullopt;
  return tree;
}

std::string EncodeTexts(const std::vector<std::string>& texts) {
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) PutBytes(out, text);
  return out;
}

// Each text takes at least its 4-byte length: a count past what the body holds is refused before
// anything is reserved.
std::optional<std::vector<std::string>> DecodeTexts(std::string_view body) {
  BodyReader in(body);
  std::uint32_t count = 0;
  if (!in.U32(count) || count > body.size() / 4) return std::nullopt;
  std::vector<std::string> texts(count);
  for (std::string& text : texts) {
    if (!in.Bytes(text)) return std::nullopt;
  }
  if (!in.AtEnd()) return std::nullopt;
  return texts;
}

bool ExchangeForTesting(int fd, const Call& call, Reply& reply, unsigned timeout_ms, int interrupt_fd) {
  return ExchangeWithin(fd, call, reply, timeout_ms, interrupt_fd) == Outcome::kDone;
}

}  // namespace platform::user_hive
