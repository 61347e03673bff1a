// A program for the process tests of the probes whose work happens once per process in the
// background: copied as "kestrunstore.exe" it runs the security-product detection, copied under any
// name it asks for the OpenGL demo result. It prints what the first call answered and waits until
// the background work has stored its value, at most 10 s or the given time.
//   security [WAIT_MS]  GetSecuritySoftwareType
//   opengl [WAIT_MS]    GetOpenglDemoResult, twice
//   names               GetExeBaseName and GetCurrentModulePath, one a line
//   zorbe ACTION...     the identifier library binding, one line per action: "id" GetZorbeId,
//                       "cached" GetCachedZorbeId, "init" the code of ZorbeSdkInit without
//                       parameters from the executable's folder, "threads" GetZorbeId and
//                       GetCachedZorbeId on 8 threads at once (their distinct answers, "|"-joined),
//                       "q36" GetZorbeQ36, "guid" GetVyncGuid, "wait" reads a line first
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/thread_start.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/probes.h"
#include "sysinfo/zorbe.h"

namespace {

void WaitForValue(const std::wstring& key, const wchar_t* name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!base::RegHasQwordHklm(key, name) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ConcurrentIds() {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back(
        platform::WithSignalStack([&ids, i] { ids[i] = i % 2 ? sysinfo::GetCachedZorbeId() : sysinfo::GetZorbeId(); }));
  }
  for (auto& thread : threads) thread.join();
  std::string joined;
  for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) joined += (joined.empty() ? "" : "|") + id;
  return joined;
}

int RunZorbeActions(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string action = argv[i];
    if (action == "wait") {
      std::string line;
      std::getline(std::cin, line);
      continue;
    }
    if (action == "id") std::cout << sysinfo::GetZorbeId();
    else if (action == "cached") std::cout << sysinfo::GetCachedZorbeId();
    else if (action == "init") std::cout << sysinfo::ZorbeSdkInit({}, false, std::wstring_view());
    else if (action == "threads") std::cout << ConcurrentIds();
    else if (action == "q36") std::cout << sysinfo::GetZorbeQ36();
    else if (action == "guid") std::cout << sysinfo::GetVyncGuid();
    else return 64;
    std::cout << "\n" << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto& inst = app::MultiInst::Instance();
  inst.Init(L"Kestrun");
  if (mode == "zorbe") return RunZorbeActions(argc, argv);
  const auto wait = std::chrono::milliseconds(argc > 2 ? std::stoi(argv[2]) : 10000);
  if (mode == "security") {
    std::cout << sysinfo::GetSecuritySoftwareType() << "\n" << std::flush;
    WaitForValue(inst.GetPath(0), L"SecuritySoftwareType", wait);
    return 0;
  }
  if (mode == "opengl") {
    const std::int32_t first = sysinfo::GetOpenglDemoResult();
    sysinfo::GetOpenglDemoResult();
    std::cout << first << "\n" << std::flush;
    if (first == sysinfo::kOpenglDemoNotRun) WaitForValue(inst.GetEnvKeyPath(), L"OpenglDemoResult", wait);
    return 0;
  }
  if (mode == "names") {
    std::cout << base::WideToUtf8(sysinfo::GetExeBaseName()) << "\n"
              << base::WideToUtf8(sysinfo::GetCurrentModulePath()) << "\n" << std::flush;
    return 0;
  }
  std::cerr << "usage: " << argv[0] << " security [WAIT_MS] | opengl [WAIT_MS] | names | zorbe ACTION...\n";
  return 64;
}
