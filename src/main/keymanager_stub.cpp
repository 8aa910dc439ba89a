#include "main/keymanager_stub.hpp"

#include <fmt/format.h>

namespace zm::cmd {

Result<std::string> HandleCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  logger::L(ctx).Debugf("Handling Command {}: [{}]", name, fmt::join(args, " "));
  logger::L(ctx).Errorf("Invalid command {}", name);
  return Fail(4121, "Invalid command");
}

}  // namespace zm::cmd
