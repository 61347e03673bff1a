// The user's hive (HKCU) for an elevated process whose sandbox user is another host account. The
// hive is a file of that account, which can lock it, lease it, cut its shared memory short under a
// mapping or plant SQL in it: root never opens it. Every call on it goes, over a socket pair, to a
// process of the user's own account that the layer starts (the running program again, started from
// its descriptor, which serves before its main), and that process makes the call on the hive as the
// user. A hold or a crash there costs only that process: a reply that does not come within the
// setting platform.user_hive_reply_ms (and all of a run's exchanges within six times it, counted to
// the microsecond, and at most 65,536 of them), a helper that died or an answer that is no reply
// fails the call (kErrorBadDb) and every later one of the run. Messages are bounded both ways, and a
// reply keeps the registry's limits (registry.h): a value's bytes, a value's name, and for an
// enumerated subkey a key name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::user_hive {

enum class Op : std::uint8_t {
  kCheck = 1,   // CheckUserHive: the notice comes back
  kOpen,        // the key sub_key exists below key
  kCreate,      // disposition
  kQuery,       // the value: type and bytes
  kSet,
  kDeleteValue,
  kDeleteKey,
  kDeleteTree,
  kEnumKey,     // the name at index
  kEnumValue,   // the name, type and bytes at index
  kReplaceTree, // RegReplaceTreeW: the tree (EncodeTree) in data, or its deletion with type 0
  // Not the hive: one write on the user's SQLite file key (WriteUsersDatabase, sqlite_connection.h);
  // data holds its table's creation, the statement and the statement's texts (EncodeTexts). The
  // status is SQLite's result code.
  kWriteDatabase,
};

// One registry call, by key paths below HKCU ("" is its root).
struct Call {
  Op op = Op::kCheck;
  std::wstring key;
  std::wstring sub_key;
  std::wstring value_name;
  std::uint32_t type = 0;
  std::string data;
  std::uint32_t index = 0;

  bool operator==(const Call&) const = default;
};

// Its answer: the registry status and what the call reads.
struct Reply {
  std::int32_t status = 0;
  std::uint32_t type = 0;
  std::uint32_t disposition = 0;
  std::string data;
  std::wstring name;
  std::string notice;

  bool operator==(const Reply&) const = default;
};

// The argument that makes the running program the helper, with a socket for its standard input: it
// serves there and ends before main. A program's own start-up that runs before (a test program's
// sandbox) keeps the sandbox the helper was started in.
inline constexpr char kServeArgument[] = "--kestrun-serve-user-hive";

// The most a message carries either way: a value of 16 MiB and its names.
inline constexpr std::size_t kMaxMessageBytes = (16u << 20) + (1u << 20);

// The longest notice a check answers (a log line's length): the helper cuts its own to it.
inline constexpr std::size_t kMaxNoticeBytes = 4096;

// Whether this process's calls on the user's hive go to the helper: it runs as root and the sandbox
// user is another host account (with root's own account there is nothing to keep apart).
bool Brokered();

// Makes the call in the helper of the user's hive file `hive`, starting it on first use. False when
// the call failed: the helper could not be started, did not answer in time, answered no reply, died,
// or the call was interrupted. After any but an interrupt the helper is ended and later calls on
// that hive fail at once.
bool Make(const std::string& hive, const Call& call, Reply& reply);

// Makes a call on one of the user's files (kWriteDatabase) as Make does, in a helper of its own with
// its own time budget: a file that is slow or refused costs the hive's calls nothing.
bool MakeOnUsersFile(const Call& call, Reply& reply);

// Ends the calls waiting now, if any (a stop of the run); their helpers are ended, and the next call
// starts another.
void Interrupt();

// The frame of a message: its length (4 bytes, little-endian) and its body.
std::string Frame(std::string_view body);
std::string Encode(const Call& call);
std::string Encode(const Reply& reply);
std::optional<Call> DecodeCall(std::string_view body);
std::optional<Reply> DecodeReply(std::string_view body);
// A key's tree as kReplaceTree carries it; a body that is no tree, or one past the bounds of one
// replacement or the registry's names (registry.h), gives nothing, having made no more than its
// bytes carry.
std::string EncodeTree(const RegTree& tree);
std::optional<RegTree> DecodeTree(std::string_view body);
// A list of texts as kWriteDatabase carries it; a body that is no such list gives nothing.
std::string EncodeTexts(const std::vector<std::string>& texts);
std::optional<std::vector<std::string>> DecodeTexts(std::string_view body);

// One exchange over `fd` (a stream socket): sends the call and reads its reply, within `timeout_ms`
// in all and never past an interrupt; false on a time-out, an interrupt, an end, a reply longer than
// the call reads (a value only for a value's read, a notice of kMaxNoticeBytes, the status alone
// for a write on the user's file) or a body that is no reply. A call longer than kMaxMessageBytes is
// not sent: its reply is kErrorBadDb.
bool ExchangeForTesting(int fd, const Call& call, Reply& reply, unsigned timeout_ms, int interrupt_fd = -1);

}  // namespace platform::user_hive
