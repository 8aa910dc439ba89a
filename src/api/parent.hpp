// The reporting base of every call object that runs as a task: what the operation has to say
// (progress, its result, its error) becomes progress batches on the task's queue.
#pragma once

#include <cstdint>

#include "api/json.hpp"
#include "tasks/parent.hpp"

namespace zm::api {

using tasks::Parent;
using tasks::PlainError;

// The number of progress steps of a batched server walk: ceil(count / stride) * 25; 0 for none.
int64_t GetTotalIterations(int64_t count, int64_t stride);

}  // namespace zm::api
