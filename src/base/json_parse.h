// The one entry point for JSON that comes from outside the process: server replies and their cached
// copies, the appended install block, option values, task files, IPC messages. The reader itself
// lives in the platform layer, whose own readers of outside files and peers use it too.
#pragma once

#include "platform/json_bounded.h"
#include "platform/json_integer.h"

namespace base {

using platform::FirstDuplicateKey;
using platform::JsonLimits;
using platform::ParseJsonBounded;

// Integers of such a document: never get<int>() and its kin, which convert a float such as 1e19
// unchecked. JsonInteger gives none, ReadJsonInteger throws a json type error, for anything that
// is no whole number inside the type.
using platform::JsonInteger;
using platform::ReadJsonInteger;

}  // namespace base
