// The encryption coin: the coin of the Default wallet whose authenticity numbers encipher the
// request bodies. The choice is remembered in the wallet's .encryption file and kept as long as
// the coin stays in Bank or Fracked.
#pragma once

#include <optional>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::packet {

// None and no error when encryption is disabled or the Default wallet is empty.
Result<std::optional<zelmark::Zelmark>> GetEncryptionCoin(const Context& ctx);

}  // namespace zm::packet
