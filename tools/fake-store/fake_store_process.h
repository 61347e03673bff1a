// A fake store run as a child process by a test or a benchmark: its events arrive as JSON lines on
// a pipe, its commands go down another.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.h"

namespace fakestore {

struct FakeStoreOptions {
  int type = 0;
  nlohmann::json script = nlohmann::json::object();
  bool de_elevated = false;
  // Host path of the program to start: a copy of the fake store under another name; empty: the
  // built program.
  std::string program;
};

class FakeStoreProcess {
 public:
  explicit FakeStoreProcess(const FakeStoreOptions& options);
  // Ends the input and waits for the program; kills it when it does not end.
  ~FakeStoreProcess();
  FakeStoreProcess(const FakeStoreProcess&) = delete;
  FakeStoreProcess& operator=(const FakeStoreProcess&) = delete;

  // True once the store reported "ready" (started and listening).
  bool ready() const { return ready_.has_value(); }
  const nlohmann::json& ready_event() const { return *ready_; }
  pid_t pid() const;

  // The next event of this kind, skipping others; none when none came within the time.
  std::optional<nlohmann::json> WaitFor(const std::string& event, int timeout_ms = 10000);
  // The packets with this message id in the order they were sent: the store handles each packet on
  // a thread of its own, so they may be reported out of order. Collects until one for which `last`
  // is true (or none came within `timeout_ms`), then whatever arrives within `settle_ms` more.
  std::vector<nlohmann::json> PacketsInSendOrder(std::int32_t msg_id,
                                                 const std::function<bool(const nlohmann::json&)>& last,
                                                 int timeout_ms = 5000, int settle_ms = 300);
  void Command(const nlohmann::json& command);
  void Kill();
  // Ends the input and waits: the exit code, or none when it still runs after the time.
  std::optional<unsigned> Finish(int timeout_ms = 10000);

 private:
  std::optional<nlohmann::json> NextEvent(int timeout_ms);
  // Reads the store's output as it comes, so that a store with many events never blocks on a full
  // pipe.
  void ReadOutput();

  std::optional<platform::Process> process_;
  int command_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> events_;
  bool output_ended_ = false;
  std::optional<nlohmann::json> ready_;
};

// Copies the built fake store to `folder`/`name` (a host path), executable; returns the copy.
std::string CopyFakeStore(const std::string& folder, const std::string& name);

}  // namespace fakestore
