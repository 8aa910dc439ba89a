// The wallet creator that the storage locations use to make the Default wallet in a new, empty
// location, without the locations depending on the wallet store.
#pragma once

#include <string>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::walletinterface {

class WI {
 public:
  virtual ~WI() = default;
  virtual Result<> CreateWallet(const Context& ctx, const std::string& name) = 0;
};

}  // namespace zm::walletinterface
