// The analytics device identifier: 32 lower-case hexadecimal characters, the same on every call,
// in every running copy of this executable and across runs on one machine.
#pragma once

#include <string>

class VwmiciOaohim {
 public:
  // Computed once per process; copies that run at the same time share one computation.
  static const std::string& YhjqrtOzujbxRv();
};
