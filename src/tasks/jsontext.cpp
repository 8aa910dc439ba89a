/*
 * Forwards both calls to the utils functions that do the work.
 */
#include "tasks/jsontext.hpp"

#include "utils/jsontext.hpp"

namespace zm::tasks {

std::string Dump(const Json& j) { return utils::DumpJson(j); }

bool HasNonFinite(const Json& j) { return utils::HasNonFinite(j); }

}  // namespace zm::tasks
