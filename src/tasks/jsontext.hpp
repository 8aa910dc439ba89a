// The JSON text of what operations report: compact, never throwing, and safe to answer as it
// stands (a task keeps a large result as this text).
#pragma once

#include <string>

#include "tasks/tasks.hpp"

namespace zm::tasks {

// Compact JSON, invalid UTF-8 replaced, "<" ">" "&" written \u003c \u003e \u0026.
std::string Dump(const Json& j);

// Whether the value holds a float that has no JSON form (NaN, infinity).
bool HasNonFinite(const Json& j);

}  // namespace zm::tasks
