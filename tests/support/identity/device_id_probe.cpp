// Prints this process's analytics device identifier; the device-identifier test starts several at
// once, elevated and de-elevated, to see that they agree.
#include <cstdio>

#include "identity/device_id.h"

int main() {
  std::printf("%s", VwmiciOaohim::YhjqrtOzujbxRv().c_str());
  return 0;
}
