// What the sources of the named kernel objects (kernel_objects.h) share; nothing above this layer
// includes it: the object folder and its namespaces (kernel_object_folder_posix.cpp), the object files
// every kind of object lives in and the guard on their views (kernel_objects_posix.cpp), and each
// kind's own file (kernel_mutex_posix.cpp, kernel_semaphore_posix.cpp, kernel_file_mapping_posix.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dir_fd.h"
#include "platform/kernel_objects.h"

namespace platform::kernel_detail {

// The object folder and its namespaces.

struct Namespace {
  bool global = false;
  std::string object_name;  // UTF-8, without the namespace prefix
};

gid_t GlobalGroup();
bool ParseName(std::wstring_view name, Namespace& ns, uint32_t& error);
std::string FileNameFor(KernelObjectType type, const std::string& name);

// The account every object folder and file belongs to: the host account of the sandbox's Windows
// user, so that its elevated (root) and de-elevated processes create and open each other's objects.
struct ObjectOwner {
  uid_t uid;
  gid_t gid;
  std::string local_key;  // the user's Local namespace, as a file name
};

ObjectOwner Owner();

// One namespace's folders, held open: every object of the namespace is made, opened and removed
// through them, never through a path.
struct NamespaceFolders {
  UniqueFd shm;
  UniqueFd top;
  UniqueFd folder;
  std::string top_name;
  std::string name;  // "global" or "local-<user>"
};

std::shared_ptr<NamespaceFolders> OpenNamespace(bool global, gid_t group, const ObjectOwner& owner, uint32_t& error);
bool MayUse(const struct stat& st, bool global, gid_t group, const ObjectOwner& owner);
void SweepAbandonedObjects();

// The object files.

size_t RoundUpToPage(uint64_t size);
// Lists a mapped view so that a SIGBUS inside it is told from any other fault.
bool GuardRange(void* data, size_t size);
void UnguardRange(void* data);
long Futex(uint32_t* word, int op, uint32_t value, const timespec* deadline);

struct MutexState;

// One handle's open file: the descriptor holds a shared lock for as long as the handle lives, so the
// closer that finds it can take the lock exclusively knows it held the last handle and removes the
// file.
struct ObjectFile {
  int fd = -1;
  pid_t process = getpid();  // a forked child's copy shares the parent's description and lock
  std::shared_ptr<const NamespaceFolders> ns;
  std::string name;
  void* map = nullptr;
  size_t map_size = 0;
  std::shared_ptr<MutexState> mutex;  // a mutex's side in this process

  ~ObjectFile();
};

using Initializer = bool (*)(ObjectFile& file, const void* arg);

struct OpenRequest {
  KernelObjectType type;
  std::wstring_view name;
  bool allow_create = true;
  uint64_t size = 0;          // bytes of a new object
  size_t minimum_size = 0;    // an existing object smaller than this is not of this type
  Initializer init = nullptr; // fills a new object before it is published
  const void* init_arg = nullptr;
  bool mapped = true;         // a mutex's file is mapped by its process's side (MutexState) alone
};

bool OpenInto(std::shared_ptr<ObjectFile>& file, uint32_t& error, const OpenRequest& req,
              bool (*is_type)(ObjectFile&));

}  // namespace platform::kernel_detail
