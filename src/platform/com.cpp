/*
 * Each thread keeps its own initialization count and apartment kind; CoUninitialize lowers the
 * count but never below zero.
 */
#include "platform/com.h"

namespace platform {
namespace {

struct Apartment {
  int count = 0;
  std::uint32_t kind = COINIT_MULTITHREADED;
};

thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(void*, std::uint32_t co_init) {
  // Only the apartment-threaded bit decides the kind; any other bits are ignored.
  const std::uint32_t kind = co_init & COINIT_APARTMENTTHREADED;
  if (apartment.count > 0) {
    if (apartment.kind != kind) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment = {1, kind};
  return S_OK;
}

void CoUninitialize() {
  if (apartment.count > 0) --apartment.count;
}

bool IsComInitialized() { return apartment.count > 0; }

}  // namespace platform
