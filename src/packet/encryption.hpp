// The encryption coin: the coin of the Default wallet whose authenticity numbers encipher the
// request bodies. It is taken from Bank only; the choice is remembered in the wallet's
// .encryption file and kept as long as the coin stays in Bank.
#pragma once

#include <optional>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::packet {

// None and no error when encryption is disabled or the Default wallet's Bank is empty.
Result<std::optional<zelmark::Zelmark>> GetEncryptionCoin(const Context& ctx);

// The refusal of a request that carries a lasting secret (a locker key, the admin key) and has no
// coin to encipher it with.
inline constexpr const char* kNoEncryptionCoinText =
    "No coin to encrypt the request with: put a coin into the Default wallet";

// For the requests that carry a lasting secret: GetEncryptionCoin's error unchanged, and 4100
// kNoEncryptionCoinText where it gives no coin. None only when encryption is disabled.
Result<std::optional<zelmark::Zelmark>> GetRequiredEncryptionCoin(const Context& ctx);

// The same for requests about a wallet's own coins (the locker store): when the Default wallet
// gives no coin (or fails), a coin of that wallet's Bank; when neither has one, 4100
// kNoEncryptionCoinText. None only when encryption is disabled.
Result<std::optional<zelmark::Zelmark>> GetEncryptionCoinOrFrom(const Context& ctx, const std::string& wallet);

}  // namespace zm::packet
