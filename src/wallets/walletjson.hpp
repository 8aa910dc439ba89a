// A wallet's JSON (Wallet::ToJson) written as text as it goes, with the same bytes as the tree's
// dump: each transaction is built and written on its own, so a wallet with a long transaction log
// is never one tree.
#pragma once

#include "utils/jsontext.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets {

void WriteJson(utils::JsonWriter& w, const Wallet& wallet);

}  // namespace zm::wallets
