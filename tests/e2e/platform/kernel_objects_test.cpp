#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.h"
#include "platform/text.h"
#include "platform/window_registry.h"
#include "tests/support/platform/injected_faults.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/system_calls.h"

namespace platform {
namespace {

// Runs `body` in a forked child process and returns its exit code.
template <class F>
int RunInChild(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KernelObjects, NamespacesMeetAsOnWindows) {
  KernelFileMapping a, b, c;
  ASSERT_TRUE(a.Create(L"Local\\ns", 16));
  EXPECT_EQ(a.last_error(), kErrorSuccess);
  ASSERT_TRUE(b.Create(L"ns", 16));  // unprefixed is Local
  EXPECT_TRUE(b.already_existed());
  ASSERT_TRUE(c.Create(L"Global\\ns", 16));
  EXPECT_FALSE(c.already_existed());

  KernelMutex bad;
  EXPECT_FALSE(bad.Create(L"Local\\a\\b"));
  EXPECT_EQ(bad.last_error(), kErrorBadPathname);
  EXPECT_FALSE(bad.Open(L"Local\\missing"));
  EXPECT_EQ(bad.last_error(), kErrorFileNotFound);
}

TEST(KernelObjects, MappingIsSharedZeroFilledAndKeepsItsSize) {
  KernelFileMapping first, second;
  ASSERT_TRUE(first.Create(L"Local\\sized", 100));
  ASSERT_TRUE(second.Create(L"Local\\sized", 50000));
  EXPECT_TRUE(second.already_existed());
  MappedView v1 = first.Map();
  MappedView v2 = second.Map();
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v2.size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));  // the first size, in whole pages
  EXPECT_EQ(static_cast<unsigned char*>(v2.data())[99], 0);

  const int rc = RunInChild([] {
    KernelFileMapping m;
    if (!m.Open(L"Local\\sized")) return 1;
    MappedView v = m.Map();
    std::memcpy(v.data(), "child", 6);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(static_cast<const char*>(v1.data()), "child");
}

TEST(KernelObjects, LifetimeEndsWithTheLastHandle) {
  {
    KernelFileMapping m;
    ASSERT_TRUE(m.Create(L"Global\\life", 8));
    MappedView v = m.Map();
    m.Close();  // the view alone keeps it alive
    KernelFileMapping again;
    ASSERT_TRUE(again.Create(L"Global\\life", 8));
    EXPECT_TRUE(again.already_existed());
    static_cast<char*>(v.data())[0] = 7;
  }
  KernelFileMapping fresh;
  ASSERT_TRUE(fresh.Create(L"Global\\life", 8));
  EXPECT_FALSE(fresh.already_existed());
  EXPECT_EQ(static_cast<char*>(fresh.Map().data())[0], 0);
  fresh.Close();
  EXPECT_FALSE(std::filesystem::exists(KernelObjectFolder()));

  // A process that ends without closing leaves a file nobody holds: the next opener starts afresh.
  ASSERT_EQ(RunInChild([] {
              KernelFileMapping m;
              if (!m.Create(L"Local\\left", 8)) return 1;
              static_cast<char*>(m.Map().data())[0] = 9;
              _exit(0);
            }),
            0);
  KernelFileMapping after;
  ASSERT_TRUE(after.Create(L"Local\\left", 8));
  EXPECT_FALSE(after.already_existed());
  EXPECT_EQ(static_cast<char*>(after.Map().data())[0], 0);
}

TEST(KernelObjects, FilesAreNotOpenToOthersAndForeignOrLinkedOnesAreRefused) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Local\\private"));
  const std::string folder = KernelObjectNamespaceFolderForTesting(false);
  struct stat st{};
  ASSERT_EQ(stat((folder + "/mutex.private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An object file planted by another account.
  const std::string foreign = folder + "/map.foreign";
  std::ofstream(foreign) << std::string(64, '\0');
  ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
  ASSERT_EQ(chown(foreign.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
  KernelFileMapping f;
  EXPECT_FALSE(f.Create(L"foreign", 64));
  EXPECT_EQ(f.last_error(), kErrorAccessDenied);

  // A link in place of an object.
  ASSERT_EQ(symlink("/etc/hostname", (folder + "/map.linked").c_str()), 0);
  EXPECT_FALSE(f.Create(L"linked", 64));
  EXPECT_EQ(f.last_error(), kErrorAccessDenied);
  unlink(foreign.c_str());
  unlink((folder + "/map.linked").c_str());
}

const testsupport::ChildBody kFirstObject("first-object", [](const std::vector<std::string>&) {
  KernelMutex m;
  return m.Create(L"Local\\first");
});

// A process's first object sweeps away the object files nobody holds that this root's processes
// left, never those of another root (another machine's, as far as the layer knows).
TEST(KernelObjects, TheStartUpSweepClearsOnlyThisRootsLeftFiles) {
  KernelMutex held;
  ASSERT_TRUE(held.Create(L"Local\\held"));
  const std::string folder = KernelObjectNamespaceFolderForTesting(false);
  const std::string ours = folder + "/map.left";
  std::ofstream(ours) << std::string(64, '\0');

  // Another root's folders, laid out as this one's.
  const std::filesystem::path other_top = "/dev/shm/kestrun-other-root-" + std::to_string(getpid());
  const std::filesystem::path other_folder = other_top / std::filesystem::path(folder).filename();
  std::filesystem::create_directories(other_folder);
  const std::filesystem::path theirs = other_folder / "map.left";
  std::ofstream(theirs) << std::string(64, '\0');

  EXPECT_TRUE(testsupport::RunChildBody(false, kFirstObject));
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_TRUE(std::filesystem::exists(folder + "/mutex.held"));
  std::filesystem::remove_all(other_top);
}

// Makes the mapping `name`, marks it and finds the mark again through a handle opened by its name:
// an object whose file went with a removed folder is found by no name.
bool MakeAndFind(const std::string& name, KernelFileMapping& made) {
  static int made_count = 0;
  const std::wstring wide = WidenUtf8(name);
  if (!made.Create(wide, 64)) return false;
  const std::string mark = std::to_string(getpid()) + "/" + std::to_string(++made_count);
  std::memcpy(made.Map().data(), mark.c_str(), mark.size() + 1);
  KernelFileMapping found;
  return found.Open(wide) && mark == static_cast<const char*>(found.Map().data());
}

// Makes the mappings its arguments name ("window": shows a window to other processes instead), says
// "ready" and ends once its input ends, with the handles still open and the window still shown:
// kept, as the installer keeps its own mutex, for the process's end to close.
const testsupport::ChildBody kHolder("object-holder", [](const std::vector<std::string>& names) {
  static auto* kept = new std::vector<KernelFileMapping>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const bool made = names[i] == "window"
                          ? PublishWindow({NewWindowHandle(), L"holder", L"", getpid(), WindowRect{0, 0, 9, 9}, true})
                          : MakeAndFind(names[i], (*kept)[i]);
    if (!made) return false;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return true;
});

// Makes, finds and closes one mapping over and over until its input ends, then tells how often the
// object could not be made or found.
const testsupport::ChildBody kProber("object-prober", [](const std::vector<std::string>&) {
  std::atomic<bool> done{false};
  std::thread watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    done = true;
  });
  int rounds = 0;
  int lost = 0;
  std::cout << "ready" << std::endl;
  while (!done) {
    KernelFileMapping probe;
    lost += MakeAndFind("Local\\probe", probe) ? 0 : 1;
    ++rounds;
  }
  watch.join();
  std::cout << rounds << " rounds, " << lost << " lost" << std::endl;
  return rounds > 0 && lost == 0;
});

struct Holder {
  std::optional<Process> process;
  bool de_elevated;
};

Holder StartHolder(bool de_elevated, const std::vector<std::string>& names) {
  Holder holder{testsupport::StartChildBody(de_elevated, kHolder, names), de_elevated};
  EXPECT_TRUE(holder.process.has_value());
  if (holder.process) {
    EXPECT_EQ(testsupport::ReadLine(*holder.process), "ready") << de_elevated;
  }
  return holder;
}

// Ends a holder normally, its handles open.
void EndNormally(Holder& holder) {
  ASSERT_TRUE(holder.process);
  holder.process->CloseInput();
  ASSERT_TRUE(holder.process->Wait(60000));
  EXPECT_EQ(holder.process->ExitCode(), 0u) << holder.de_elevated;
}

class ObjectFolderLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root's and the user's processes share the folder: the user is another account.
    if (geteuid() == 0) {
      ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
    }
  }
  static bool FolderExists() { return std::filesystem::exists(KernelObjectFolder()); }
};

// The folder stays while any process holds an object of it or shows a window, whichever account,
// and goes with the last holder's end, whichever account that is, though no holder closed its
// handles or took its window down.
TEST_F(ObjectFolderLifetime, GoesWhenTheLastOfSeveralHoldersEnds) {
  for (const bool user_last : {true, false}) {
    SCOPED_TRACE(user_last ? "the user's process ends last" : "root's process ends last");
    std::vector<Holder> holders;
    holders.push_back(StartHolder(!user_last, {"Local\\shared", "Global\\first", "window"}));
    holders.push_back(StartHolder(false, {"Local\\shared", "Global\\second"}));
    holders.push_back(StartHolder(user_last, {"window", "Global\\third", "Local\\shared"}));
    for (Holder& holder : holders) {
      ASSERT_TRUE(FolderExists());
      EndNormally(holder);
    }
    EXPECT_FALSE(FolderExists());
  }
}

// A holder killed with its handles open and its window shown leaves files nobody holds and its
// window's socket. They go at the end of a process that held objects and showed a window with it,
// or else at the end of the next such process.
TEST_F(ObjectFolderLifetime, AKilledHolderDoesNotKeepItForEver) {
  for (const bool killed_user : {false, true}) {
    SCOPED_TRACE(killed_user ? "the user's process is killed" : "root's process is killed");
    Holder killed = StartHolder(killed_user, {"Local\\killed", "Global\\killed", "window"});
    Holder other = StartHolder(!killed_user, {"Local\\other", "window"});
    killed.process->Terminate(137);
    ASSERT_TRUE(killed.process->Wait(60000));
    EXPECT_TRUE(FolderExists());
    EndNormally(other);
    EXPECT_FALSE(FolderExists());

    Holder alone = StartHolder(killed_user, {"Global\\alone", "window"});
    alone.process->Terminate(137);
    ASSERT_TRUE(alone.process->Wait(60000));
    EXPECT_TRUE(FolderExists());  // nobody ended after it yet
    Holder next = StartHolder(!killed_user, {"Local\\next", "window"});
    EndNormally(next);
    EXPECT_FALSE(FolderExists());
  }
}

// Processes of both accounts arrive while others end and remove the folder: each newcomer's objects
// stay reachable by their names, its window is shown, and the folder goes with the last of them.
TEST_F(ObjectFolderLifetime, NewcomersDuringRemovalKeepWorkingObjects) {
  auto prober = testsupport::StartChildBody(true, kProber);
  ASSERT_TRUE(prober.has_value());
  ASSERT_EQ(testsupport::ReadLine(*prober), "ready");
  // Each holder ends while the next arrives; between them the folder empties and goes, while the
  // prober makes and closes its object all along.
  Holder previous = StartHolder(false, {"Local\\arrived-0"});
  for (int i = 1; i < 24; ++i) {
    ASSERT_TRUE(previous.process);
    previous.process->CloseInput();
    const std::string name = "arrived-" + std::to_string(i);
    Holder next = StartHolder(i % 2 == 1, {"Local\\" + name, "Global\\" + name, "window"});
    EndNormally(previous);
    previous = std::move(next);
  }
  EndNormally(previous);
  prober->CloseInput();
  std::string output;
  ASSERT_TRUE(testsupport::ReadToEnd(*prober, std::chrono::steady_clock::now() + std::chrono::seconds(60), output));
  ASSERT_TRUE(prober->Wait(60000));
  EXPECT_EQ(prober->ExitCode(), 0u) << output;
  EXPECT_FALSE(FolderExists());
}

TEST(KernelObjects, MutexIsRecursiveAndTimesOutForOthers) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Local\\rec", true));
  EXPECT_EQ(m.Wait(0), WaitResult::kSignaled);  // recursion
  std::thread([] {
    KernelMutex other;
    ASSERT_TRUE(other.Create(L"Local\\rec", true));
    EXPECT_TRUE(other.already_existed());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.Wait(50), WaitResult::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_FALSE(other.Release());
    EXPECT_EQ(other.last_error(), kErrorNotOwner);
  }).join();
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.Release());
  std::thread([] {
    KernelMutex other;
    ASSERT_TRUE(other.Open(L"Local\\rec"));
    EXPECT_EQ(other.Wait(0), WaitResult::kSignaled);
    EXPECT_TRUE(other.Release());
  }).join();
}

TEST(KernelObjects, MutexOfADeadProcessIsAbandonedThenUsable) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Global\\crash"));
  for (const bool killed : {false, true}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      KernelMutex held;
      if (!held.Open(L"Global\\crash") || held.Wait(kInfinite) != WaitResult::kSignaled) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      if (killed) pause();
      held.Close();  // closing the handle does not release the mutex
      _exit(0);      // exits holding it
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    if (killed) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(m.Wait(1000), WaitResult::kAbandoned) << "killed=" << killed;
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(m.Wait(0), WaitResult::kSignaled);
    EXPECT_TRUE(m.Release());
  }
}

// The kernel's lock belongs to the process; its threads still own the mutex one at a time, through
// any of the process's handles.
TEST(KernelObjects, MutexOfAThreadThatEndedHoldingItIsAbandonedToTheNextThread) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Local\\threads"));
  std::thread([] {
    KernelMutex other;
    ASSERT_TRUE(other.Open(L"Local\\threads"));
    ASSERT_EQ(other.Wait(0), WaitResult::kSignaled);
    // Ends holding it, with its handle still open in the process.
    static KernelMutex kept;
    kept = std::move(other);
  }).join();
  EXPECT_EQ(m.Wait(2000), WaitResult::kAbandoned);
  KernelMutex second;
  ASSERT_TRUE(second.Open(L"Local\\threads"));
  EXPECT_EQ(second.Wait(0), WaitResult::kSignaled);  // the owner again, through another handle
  EXPECT_TRUE(second.Release());
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(RunInChild([] {
              KernelMutex c;
              return c.Open(L"Local\\threads") && c.Wait(0) == WaitResult::kSignaled ? 0 : 1;
            }),
            0);
}

// Taking a free mutex and giving it back, once or recursively, is done in shared memory alone.
TEST(KernelObjects, FreeMutexIsTakenAndReleasedWithoutASystemCall) {
  KernelMutex m;
  const auto calls = testsupport::SystemCallsOf(
      [&] {
        // The process's first take marks it present; the handle is the child's own.
        if (!m.Create(L"Local\\quick") || m.Wait(0) != WaitResult::kSignaled || !m.Release()) _exit(1);
      },
      [&] {
        for (int i = 0; i < 1000; ++i) {
          if (m.Wait(kInfinite) != WaitResult::kSignaled || m.Wait(0) != WaitResult::kSignaled || !m.Release() ||
              !m.Release()) {
            _exit(1);
          }
        }
      });
  ASSERT_TRUE(calls.has_value()) << "the child failed";
  EXPECT_EQ(*calls, std::vector<long>{}) << "system call numbers";
}

// A process id outlives its process: the owner a mutex names may have died and its id gone to a new
// process that never took the mutex. That process has no lock on the mutex's file, so the mutex
// is abandoned, not waited on for as long as the newcomer lives.
TEST(KernelObjects, MutexWhoseOwnersIdWentToAnotherProcessIsAbandoned) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Local\\reused"));
  const pid_t stranger = fork();
  if (stranger == 0) {
    pause();
    _exit(0);
  }
  // The mutex word (after the magic and a reserved word): the stranger's main thread, in its process.
  const uint64_t word = (static_cast<uint64_t>(stranger) << 32) | static_cast<uint32_t>(stranger);
  const std::string file = KernelObjectNamespaceFolderForTesting(false) + "/mutex.reused";
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, &word, sizeof word, 8), static_cast<ssize_t>(sizeof word));
  close(fd);
  EXPECT_EQ(m.Wait(2000), WaitResult::kAbandoned);
  EXPECT_TRUE(m.Release());
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// A word that names a live thread of this very process that never took the mutex (the user's
// account wrote it, or left it so): this process's own record says who owns it, so the mutex is
// abandoned at once, not waited on for as long as that thread lives.
TEST(KernelObjects, MutexWhoseWordNamesAThreadOfThisProcessThatDoesNotOwnItIsAbandoned) {
  KernelMutex m;
  ASSERT_TRUE(m.Create(L"Local\\namedmain"));
  const uint64_t word = (static_cast<uint64_t>(getpid()) << 32) | static_cast<uint32_t>(getpid());
  const std::string file = KernelObjectNamespaceFolderForTesting(false) + "/mutex.namedmain";
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, &word, sizeof word, 8), static_cast<ssize_t>(sizeof word));
  close(fd);
  std::thread([&] {
    KernelMutex other;
    ASSERT_TRUE(other.Open(L"Local\\namedmain"));
    EXPECT_EQ(other.Wait(5000), WaitResult::kAbandoned);
    EXPECT_TRUE(other.Release());
  }).join();
}

TEST(KernelObjects, SemaphoreCountsAcrossProcessesUpToItsMaximum) {
  KernelSemaphore s;
  ASSERT_TRUE(s.Create(L"Local\\sem", 0, 2));
  EXPECT_EQ(s.Wait(0), WaitResult::kTimeout);
  EXPECT_EQ(RunInChild([] {
              KernelSemaphore c;
              return c.Open(L"Local\\sem") && c.Release(2) ? 0 : 1;
            }),
            0);
  int32_t previous = -1;
  EXPECT_FALSE(s.Release(1, &previous));
  EXPECT_EQ(s.last_error(), kErrorTooManyPosts);
  EXPECT_EQ(s.Wait(kInfinite), WaitResult::kSignaled);
  EXPECT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(s.Wait(10), WaitResult::kSignaled);
  EXPECT_EQ(s.Wait(10), WaitResult::kSignaled);
  EXPECT_EQ(s.Wait(10), WaitResult::kTimeout);
}

TEST(KernelObjects, InjectedFailureFailsCreationOutright) {
  testing::InjectKernelObjectFailure(KernelObjectType::kMutex, kErrorAccessDenied);
  KernelMutex m;
  EXPECT_FALSE(m.Create(L"Global\\denied"));
  EXPECT_EQ(m.last_error(), kErrorAccessDenied);
  KernelSemaphore s;
  EXPECT_TRUE(s.Create(L"Global\\denied", 0, 1));  // other types unaffected
  testing::InjectKernelObjectFailure(KernelObjectType::kMutex, 0);
  EXPECT_TRUE(m.Create(L"Global\\denied"));
}

}  // namespace
}  // namespace platform
