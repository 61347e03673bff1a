// The COM apartment of the calling thread, as CoInitializeEx keeps it: the first initialization
// chooses the apartment, later ones of the same kind are counted (S_FALSE), one of the other kind is
// refused (RPC_E_CHANGED_MODE). Services that need COM (WMI) check it.
#pragma once

#include <cstdint>

namespace platform {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// HRESULT_FROM_WIN32.
inline constexpr HRESULT HResultFromWin32(std::uint32_t error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitializeEx(void* reserved, std::uint32_t co_init);
// Balances one successful CoInitializeEx of this thread.
void CoUninitialize();
// Whether this thread is initialized for COM (any apartment).
bool IsComInitialized();

}  // namespace platform
