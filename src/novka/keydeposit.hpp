// The key deposit: a short secret kept on the 25 servers in parts under a key id, with the coin
// of the one who deposits it. PostKey gives each server its own part, hidden at one random offset
// of a 128-byte block; GetKey asks every server what it holds under the id: the coin that 13
// servers name, and exactly four distinct non-zero parts of the servers that name it.
// No log line carries the key id or a part.
#pragma once

#include <cstdint>
#include <vector>

#include "novka/servant.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

struct PostKeyOutput {};

struct GetKeyOutput {
  uint8_t Denomination = 0;
  uint32_t Sn = 0;
  std::vector<packet::Bytes> KeyParts;  // four parts of 4 bytes, in the order of first occurrence
};

// The longest part that fits the 128-byte block at every offset.
inline constexpr size_t kMaxKeyPart = 96;

class PostKey : public Servant {
 public:
  // parts: 25, part i for server i, each at most 96 bytes.
  zm::Result<PostKeyOutput> Run(const Context& ctx, uint8_t denomination, uint32_t sn, const packet::Bytes& keyID,
                                const std::vector<packet::Bytes>& parts);
  std::pair<int, std::any> PostKeySuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                  const packet::Response& r) const;
};

class GetKey : public Servant {
 public:
  zm::Result<GetKeyOutput> Run(const Context& ctx, const packet::Bytes& keyID);
  std::pair<int, std::any> GetKeySuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                 const packet::Response& r) const;
  // data[i]: server i's reply body, or none.
  static zm::Result<GetKeyOutput> CombineKey(const Context& ctx, const std::vector<std::any>& data);
};

PostKey NewPostKey(tasks::ProgressChan progress);
GetKey NewGetKey(tasks::ProgressChan progress);

// Server i's PostKey body.
packet::Bytes PostKeyBody(const packet::Bytes& keyID, uint8_t denomination, uint32_t sn, const packet::Bytes& part,
                          uint8_t offset);

}  // namespace zm::novka
