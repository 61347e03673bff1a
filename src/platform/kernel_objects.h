// Named kernel objects as Windows offers them: mutexes, semaphores and file mappings, named in the
// "Global\" or "Local\" namespace (an unprefixed name is Local, as on Windows), shared between real
// processes. Each object is a file on tmpfs in a folder derived from the sandbox root, mapped shared;
// an object ceases to exist when its last handle closes. The Local namespace is the session of the
// sandbox's Windows user (sandbox_user.h), whichever token a process has: every folder and object
// file belongs to that user's host account and is open to it alone (0700/0600), so its elevated
// (root) and de-elevated processes create and open each other's objects. Global objects are shared
// with the group named by the setting "kernel_objects.global_group" when one is set, else they are
// the user's alone too. Objects of any other account are refused, no other account may make the
// tree, nothing is open to every account, and links are never followed: the folders are held open
// and every object is made, opened and removed through them. A folder of the tree that another
// account made, or that others may write, is never used (see KernelObjectFolder).
//
// The user's account can write every object file, so nothing in one is followed or trusted: a mutex
// is a futex word holding its owner's thread and process ids, taken and released without a system
// call while free, its owner's death told by the thread's end or by a lock on the file that each
// process taking it keeps; a semaphore is a count word waited on with futexes; a mapping that
// shrinks under a view gives the pages past its end zero-filled private memory instead of SIGBUS
// (RecoverObjectMappingFault). Scribbled or truncated objects fail their channel, never the process.
//
// Errors are Win32 codes (ERROR_ALREADY_EXISTS on a create that opened an existing object;
// ERROR_PATH_NOT_FOUND when the namespace's folder cannot be used and this process may not replace
// it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/win32_error.h"

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;


// The outcome of a wait, as WaitForSingleObject reports it.
enum class WaitResult {
  kSignaled,   // WAIT_OBJECT_0: acquired
  kAbandoned,  // WAIT_ABANDONED: acquired; the previous owner died holding it, the state is made consistent
  kTimeout,    // WAIT_TIMEOUT
  kFailed,     // WAIT_FAILED: see the object's last_error()
};

enum class KernelObjectType { kMutex, kSemaphore, kFileMapping };

namespace kernel_detail {
struct ObjectFile;
}

// Common handle state: one open handle to a named object.
class KernelHandle {
 public:
  KernelHandle();
  ~KernelHandle();
  KernelHandle(KernelHandle&&) noexcept;
  KernelHandle& operator=(KernelHandle&&) noexcept;
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;

  bool valid() const { return file_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // The Win32 code of the last create, open or operation: kErrorAlreadyExists after a create that
  // opened an existing object, kErrorSuccess after one that made it.
  uint32_t last_error() const { return error_; }
  bool already_existed() const { return valid() && error_ == kErrorAlreadyExists; }
  // CloseHandle. The object goes away with the last handle of every process.
  void Close();

 protected:
  std::shared_ptr<kernel_detail::ObjectFile> file_;
  uint32_t error_ = kErrorSuccess;
};

// CreateMutexW / OpenMutexW: a recursive mutex owned by a thread. When the owning thread or process
// dies, or the owner's process closes its last handle of it, the next waiter acquires it with
// WaitResult::kAbandoned.
class KernelMutex : public KernelHandle {
 public:
  bool Create(std::wstring_view name, bool initial_owner = false);
  bool Open(std::wstring_view name);
  WaitResult Wait(uint32_t timeout_ms);
  // ReleaseMutex; false with kErrorNotOwner when the calling thread does not own it.
  bool Release();
};

// CreateSemaphoreW / OpenSemaphoreW.
class KernelSemaphore : public KernelHandle {
 public:
  bool Create(std::wstring_view name, int32_t initial_count, int32_t maximum_count);
  bool Open(std::wstring_view name);
  WaitResult Wait(uint32_t timeout_ms);
  // ReleaseSemaphore; false with kErrorTooManyPosts when the count would pass the maximum.
  bool Release(int32_t count, int32_t* previous_count = nullptr);
};

class MappedView;

// CreateFileMappingW over the paging file / OpenFileMappingW. A new mapping is zero-filled; an
// existing one keeps the size it was created with.
class KernelFileMapping : public KernelHandle {
 public:
  bool Create(std::wstring_view name, uint64_t size);
  bool Open(std::wstring_view name);
  // MapViewOfFile of the whole object, read and write. The view keeps the object alive by itself.
  MappedView Map();
};

// A mapped view; its size is the region size (the object's size rounded up to whole pages), as
// VirtualQuery reports it.
class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(MappedView&&) noexcept;
  MappedView& operator=(MappedView&&) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  uint32_t last_error() const { return error_; }
  explicit operator bool() const { return data_ != nullptr; }
  void Unmap();

 private:
  friend class KernelFileMapping;
  std::shared_ptr<kernel_detail::ObjectFile> file_;
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t error_ = kErrorSuccess;
};

// SignalObjectAndWait of a mutex and a semaphore: releases the mutex and waits on the semaphore. A
// release of the semaphore between the two steps is kept by its count, so no wake-up is lost.
WaitResult SignalObjectAndWait(KernelMutex& to_release, KernelSemaphore& to_wait, uint32_t timeout_ms);

// The host folder that holds this sandbox's named objects: under /dev/shm, named from a hash of the
// sandbox root; or, when another account made that folder first or may write in it, a fresh folder
// with an unpredictable name that an elevated process made and recorded in the sandbox root
// ("kernel_objects.json", the administrator's), so that every process of the sandbox finds it.
std::string KernelObjectFolder();
// What the layer found in the way of the named objects' folders (another account's folder where
// one of them belongs, or one others may write: never used), as a line for the log; empty when
// nothing was.
std::string KernelObjectFolderNotice();
// The folder of one namespace below it: "global", or the Local session of the sandbox's user.
std::string KernelObjectNamespaceFolderForTesting(bool global);

// Settings of the named objects.
struct KernelObjectSettingsRecord {
  std::string global_group;  // host group that may open Global objects; empty: owner-only
};
void OverlaySettings(const nlohmann::json& j, KernelObjectSettingsRecord& s);

// For a SIGBUS handler: when `address` lies in a view of a named object whose file was cut short
// beneath it, the page is replaced by zero-filled private memory (the view's channel is broken, the
// process goes on) and true is returned. Async-signal-safe. The layer's own handler calls it and
// passes any other fault on to the handler that was there before.
bool RecoverObjectMappingFault(const void* address);

}  // namespace platform
