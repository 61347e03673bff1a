// The analytics device identifier: 32 lower-case hexadecimal characters, the same in every process
// and every run on the machine. Computed once per process; never fails.
#pragma once

#include <string>

class VwmiciOaohim {
 public:
  static const std::string& YhjqrtOzujbxRv();
};
