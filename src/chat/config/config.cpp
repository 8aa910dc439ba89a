#include "chat/config/config.hpp"

namespace zm::chat::config {

// The operator's seed names are not known to this build: placeholders of the right form, like
// the guardians'. The test network's DNS server answers for these names.
const std::array<std::string, 3> SEEDS = {"chatseed01.zelmark.invalid", "chatseed02.zelmark.invalid",
                                          "chatseed03.zelmark.invalid"};

}  // namespace zm::chat::config
