/*
 * Runs the fake store as a child process: the script goes to a file under the sandbox root, paths
 * travel in Windows form on its command line, and a reader thread turns each JSON line of its
 * output into a queued event. WaitFor and PacketsInSendOrder take events off that queue under one
 * mutex and condition variable, dropping those they skip, while Command writes JSON lines to the
 * child's input. Finish closes that input, which ends the store's command loop; the destructor
 * kills a store that does not end, then joins the reader once the output closes.
 */
#include "tools/fake-store/fake_store_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace fakestore {
namespace {

using nlohmann::json;

// The quotes keep a path with spaces one argument.
std::wstring Quoted(const std::string& host_path) { return L"\"" + platform::WindowsPathOf(host_path) + L"\""; }

}  // namespace

std::string CopyFakeStore(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string target = folder + "/" + name;
  std::filesystem::copy_file(KESTRUN_FAKE_STORE, target, std::filesystem::copy_options::overwrite_existing);
  // Mode 0755: owner all, group and others read and execute.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  return target;
}

FakeStoreProcess::FakeStoreProcess(const FakeStoreOptions& options) {
  // A write to the input of a store that has gone then fails with an error, which Command ignores,
  // instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  const std::string program = options.program.empty() ? std::string(KESTRUN_FAKE_STORE) : options.program;
  // The script lies in the sandbox root, which every process of the test can reach.
  const char* root = getenv("KESTRUN_ROOT");
  const std::filesystem::path folder = std::filesystem::path(root ? root : ".") / "fake-store";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  // The steady clock count keeps stores started one after another from sharing a script file.
  const std::string script_path =
      folder / ("script_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".json");
  std::ofstream(script_path) << options.script.dump();
  std::filesystem::permissions(script_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::others_read);
  platform::StartOptions start;
  start.command_line = Quoted(program) + L" --type " + std::to_wstring(options.type) + L" --script " +
                       Quoted(script_path);
  start.de_elevated = options.de_elevated;
  start.capture_output = true;
  start.input_pipe = true;
  auto started = platform::StartProcess(start);
  // Without a process the object stays empty: ready() false, pid() -1, and the destructor returns
  // before joining a reader that never started.
  if (!started.process) return;
  process_ = std::move(started.process);
  command_fd_ = process_->InputFd();
  reader_ = std::thread([this] { ReadOutput(); });
  ready_ = WaitFor("ready");
  // The store reads its script before reporting ready; the file is removed even when ready never
  // came.
  std::filesystem::remove(script_path);
}

FakeStoreProcess::~FakeStoreProcess() {
  if (!process_) return;
  if (!Finish(10000)) {
    Kill();
    process_->Wait(5000);
  }
  // The output ends with the store (and with any child that inherited it).
  reader_.join();
}

pid_t FakeStoreProcess::pid() const { return process_ ? process_->id() : -1; }

void FakeStoreProcess::ReadOutput() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(process_->OutputFd(), buffer, sizeof buffer);
    // End of output or a read error ends the loop; a last line without a newline is dropped.
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // Lines that are not JSON objects (the transport's diagnostics on standard error) are skipped.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      json event = json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!event.is_object() || !event.contains("event")) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    }
  }
  // Lets waiters stop at once instead of running out their time.
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  arrived_.notify_all();
}

std::optional<json> FakeStoreProcess::NextEvent(int timeout_ms) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty() || output_ended_; });
  if (events_.empty()) return std::nullopt;
  json event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<json> FakeStoreProcess::WaitFor(const std::string& event, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so the queue is still checked once.
    auto next = NextEvent(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // Events of other kinds are dropped for good.
    if (!next || (*next)["event"] == event) return next;
  }
}

std::vector<json> FakeStoreProcess::PacketsInSendOrder(std::int32_t msg_id, const std::function<bool(const json&)>& last,
                                                      int timeout_ms, int settle_ms) {
  std::vector<json> packets;
  bool settling = false;
  // Until `last` matches, each wait may take timeout_ms, then only settle_ms; the first empty wait
  // ends the loop, and other events and message ids are thrown away.
  while (const auto event = WaitFor("packet", settling ? settle_ms : timeout_ms)) {
    const json& packet = (*event)["packet"];
    if (packet["msg_id"] != msg_id) continue;
    packets.push_back(packet);
    settling = settling || last(packet);
  }
  // Packets without send_time_us sort first as 0; equal times keep arrival order.
  std::stable_sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
    return a.value("send_time_us", std::uint64_t{0}) < b.value("send_time_us", std::uint64_t{0});
  });
  return packets;
}

void FakeStoreProcess::Command(const json& command) {
  const std::string line = command.dump() + "\n";
  if (command_fd_ >= 0 && write(command_fd_, line.data(), line.size()) < 0) {
    // The store has gone; the test sees no answer.
  }
}

void FakeStoreProcess::Kill() {
  if (process_) process_->Terminate(137);
}

std::optional<unsigned> FakeStoreProcess::Finish(int timeout_ms) {
  if (!process_) return std::nullopt;
  process_->CloseInput();
  // Cleared so a later Command writes nothing to the closed input.
  command_fd_ = -1;
  if (!process_->Wait(static_cast<unsigned>(timeout_ms))) return std::nullopt;
  return process_->ExitCode();
}

}  // namespace fakestore
