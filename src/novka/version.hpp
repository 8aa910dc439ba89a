// Version: each server's software version, one 8-byte text per server.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"

namespace zm::novka {

struct VersionOutput {
  // Server i's version at position i, empty when it gave none. Bytes that are not valid UTF-8
  // are replaced by U+FFFD, so the text can always be written as JSON.
  std::vector<std::string> Versions;

  nlohmann::ordered_json ToJson() const;  // {"versions":[25]}
};

class Version : public Servant {
 public:
  // Never fails: servers without a usable answer keep the empty text.
  zm::Result<VersionOutput> Run(const Context& ctx);
  VersionOutput Read(const Context& ctx, const GenericResponses& g) const;
  std::pair<int, std::any> VersionSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                  const packet::Response& r) const;
};

Version NewVersion(tasks::ProgressChan progress);

}  // namespace zm::novka
