// KESTRUN_UNDER_SANITIZER is defined in a build with AddressSanitizer or ThreadSanitizer. Their
// allocators and shadow memory change what memory and time a piece of work costs, so bounds on
// resident size and on how cost grows with size are checked in the plain build only.
// g++ names its sanitizers with macros, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUN_UNDER_SANITIZER 1
#endif
#endif
