// Hand-built replies and coins for the command tests.
#pragma once

#include <string>
#include <vector>

#include "novka/agent.hpp"
#include "packet/packet.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::novka::testing {

inline Result Reply(int i, uint8_t status, packet::Bytes body = {}) {
  Result r;
  r.Index = i;
  r.ErrCode = ERR_NONE;
  packet::Response resp;
  resp.Header.Status = status;
  resp.Header.NovkaID = static_cast<uint8_t>(i);
  resp.Header.BodySize = static_cast<uint32_t>(body.size());
  resp.Data = std::move(body);
  r.Data = std::move(resp);
  return r;
}

inline Result Outcome(int i, int kind) {
  Result r;
  r.Index = i;
  r.ErrCode = kind;
  return r;
}

// 25 results: the first n are replies with the status and body given, the rest the outcome kind.
inline std::vector<Result> Replies(int n, uint8_t status, packet::Bytes body = {}, int restKind = ERR_NO_REPLY) {
  std::vector<Result> v;
  for (int i = 0; i < 25; i++) v.push_back(i < n ? Reply(i, status, body) : Outcome(i, restKind));
  return v;
}

inline std::vector<zelmark::Zelmark> Coins(size_t n, uint8_t den = 1, uint32_t firstSn = 100, uint8_t split = 3) {
  std::vector<zelmark::Zelmark> v;
  for (size_t k = 0; k < n; k++) {
    auto c = zelmark::NewFromData(6, den, firstSn + static_cast<uint32_t>(k), "");
    c.GenerateMyPans();
    c.SplitNumber = split;
    v.push_back(std::move(c));
  }
  return v;
}

}  // namespace zm::novka::testing
