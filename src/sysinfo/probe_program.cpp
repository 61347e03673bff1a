// A program for the process tests of the probes whose work happens once per process in the
// background: copied as "kestrunstore.exe" it runs the security-product detection, copied under any
// name it asks for the OpenGL demo result. It prints what the first call answered and waits until
// the background work has stored its value, at most 10 s or the given time.
//   security [WAIT_MS]  GetSecuritySoftwareType
//   opengl [WAIT_MS]    GetOpenglDemoResult, twice
//   names               GetExeBaseName and GetCurrentModulePath, one a line
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/probes.h"

namespace {

void WaitForValue(const std::wstring& key, const wchar_t* name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!base::RegHasQwordHklm(key, name) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto wait = std::chrono::milliseconds(argc > 2 ? std::stoi(argv[2]) : 10000);
  auto& inst = app::MultiInst::Instance();
  inst.Init(L"Kestrun");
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
  std::cerr << "usage: " << argv[0] << " security [WAIT_MS] | opengl [WAIT_MS] | names\n";
  return 64;
}
