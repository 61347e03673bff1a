// What a process answers only before the first of something in its run: a mark asked for before the
// product's root is known. The body runs in a fresh run of the test program, since the tests before
// it in this one have long made their first calls.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/install_settings.h"
#include "sandbox_env.h"

namespace {

// Prints what failed, for the test's output.
bool Check(bool ok, const char* what) {
  if (!ok) std::printf("failed: %s\n", what);
  return ok;
}

const testsupport::ChildBody kMarkBeforeTheRoot("mark-before-the-root", [](const std::vector<std::string>&) {
  const app::InstallMark mark(L"early.mark");
  bool ok = Check(!mark.Set(), "no mark is set");
  ok = Check(!mark.IsSet(), "no mark is read") && ok;
  return Check(app::RegistryDuration(L"early").Get() == 0, "no duration is read") && ok;
});

TEST(InstallMark, NoKeyBeforeTheRootIsKnown) { EXPECT_TRUE(testsupport::RunChildBody(false, kMarkBeforeTheRoot)); }

}  // namespace
