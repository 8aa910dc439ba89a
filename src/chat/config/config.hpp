// The chat editions' built-in values: the DNS names of the three seeds that publish the chat
// servers' directory, in the order that decides ties.
#pragma once

#include <array>
#include <string>

namespace zm::chat::config {

extern const std::array<std::string, 3> SEEDS;

}  // namespace zm::chat::config
