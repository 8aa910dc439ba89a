/*
 * Converts an item count into progress steps: 401 by 200 gives 75.
 */
#include "api/parent.hpp"

namespace zm::api {

int64_t GetTotalIterations(int64_t count, int64_t stride) {
  if (count <= 0) return 0;
  if (stride <= 0) stride = 1;
  return (count / stride + (count % stride != 0 ? 1 : 0)) * 25;
}

}  // namespace zm::api
