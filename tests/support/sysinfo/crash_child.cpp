// A program that starts the real reporter and SDK, installs the crash filter and crashes the way
// its argument says (see crash_filter_test.cpp). Its threads start as the program's do, but for
// "thread" and "two_at_once", whose crashes need no stack of their own.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread_start.h"
#include "report/reporter.h"
#include "sysinfo/crash_filter.h"

namespace {

// Through a volatile pointer: a plain null write lets the compiler drop the call as unreachable.
[[gnu::noinline]] void WriteNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

[[gnu::noinline]] int Divide(int a) {
  volatile int zero = 0;
  return a / zero;
}

[[gnu::noinline]] void CallNull() {
  void (*volatile function)() = nullptr;
  function();
}

[[gnu::noinline]] void Throw() { throw std::runtime_error("escaping"); }

// Recursion until the stack overflows (the depth that would end it is never reached).
volatile int g_last_depth = -1;
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == g_last_depth) return 0;
  return Recurse(depth + 1) + frame[0];
}
void Overflow() { Recurse(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  base::Logger::Instance().Open("crash_child");
  TravikConfig config;
  config.app_key = "K3RT9PQZ6YVX2HLC";
  config.upload_type = 1;
  config.storage_enabled = 1;
  config.stop_wait_ms = 1000;
  config.db_dir = argv[2];
  platform::CreateDirectories(platform::WidenUtf8(config.db_dir));  // the installer's db folder exists too
  TravikClient::Getters getters;
  if (mode == "faulting_getter") getters["fault"] = [] { WriteNull(); return std::string(); };
  kestrun_report::Reporter::Instance().Init(config, {{"biz_id", "Kestrun"}}, getters);
  sysinfo::InstallCrashFilter();
  // When the start-up ended, beside the log and on the monotonic clock the test reads too: how long
  // the crash itself took, whatever the start cost on a loaded machine.
  std::ofstream(platform::HostPath(base::Logger::Instance().path()).replace_extension(".started"))
      << std::chrono::steady_clock::now().time_since_epoch().count();

  if (mode == "upload") {  // a later run: the SDK sends what the crashed run stored
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  if (mode == "null_write") WriteNull();
  if (mode == "divide") return Divide(argc);
  if (mode == "abort" || mode == "faulting_getter") std::abort();
  if (mode == "exception") Throw();
  if (mode == "null_call") CallNull();
  if (mode == "thread") std::thread(WriteNull).join();
  if (mode == "overflow") Overflow();
  if (mode == "thread_overflow") std::thread(platform::WithSignalStack(Overflow)).join();
  if (mode == "two_at_once") {
    std::thread first(WriteNull);
    std::thread second(WriteNull);
    first.join();
    second.join();
  }
  if (mode == "fixture" && argc > 3) {
    void* library = dlopen(argv[3], RTLD_NOW);
    if (!library) return 3;
    reinterpret_cast<void (*)()>(dlsym(library, "crash_fixture_write_null"))();
  }
  return 4;
}
