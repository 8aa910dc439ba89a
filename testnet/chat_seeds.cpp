// The chat directory in the test network's DNS server: the seed names' TXT records.
#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include <fmt/format.h>

#include "chat/config/config.hpp"
#include "testnet/chat.hpp"
#include "testnet/dns.hpp"

namespace zm::testnet::chat {

namespace {

// ParseSeedMode matches against these texts too, so reading and writing a mode use the same
// spelling.
const char* SeedModeName(ChatNet::SeedMode m) {
  switch (m) {
    case ChatNet::SeedMode::Ok: return "ok";
    case ChatNet::SeedMode::Different: return "different";
    case ChatNet::SeedMode::Incomplete: return "incomplete";
    case ChatNet::SeedMode::Silent: return "silent";
    case ChatNet::SeedMode::NxDomain: return "nxdomain";
  }
  return "ok";
}

}  // namespace

// A new mode must be added to this list as well as to SeedModeName, or its name is not recognised.
std::optional<ChatNet::SeedMode> ParseSeedMode(std::string_view s) {
  for (auto m : {ChatNet::SeedMode::Ok, ChatNet::SeedMode::Different, ChatNet::SeedMode::Incomplete,
                 ChatNet::SeedMode::Silent, ChatNet::SeedMode::NxDomain})
    if (s == SeedModeName(m)) return m;
  return std::nullopt;
}

void ChatNet::SetDns(DnsServer* dns) {
  dns_ = dns;
  PublishSeeds();
}

// An index outside 0 to 2 is ignored without an error.
void ChatNet::SetSeedMode(int k, SeedMode mode, int shift) {
  if (k < 0 || k >= 3) return;
  {
    // The lock ends before PublishSeeds, which takes stateMu_ itself.
    std::lock_guard g(stateMu_);
    seedModes_[static_cast<size_t>(k)] = {mode, shift};
  }
  PublishSeeds();
}

void ChatNet::PublishSeeds() {
  if (!dns_) return;
  std::array<std::pair<SeedMode, int>, 3> modes;
  {
    std::lock_guard g(stateMu_);
    // Works on a copy, so the calls to the DNS server run without the lock.
    modes = seedModes_;
  }
  for (size_t k = 0; k < modes.size(); k++) {
    const std::string& name = ::zm::chat::config::SEEDS[k];
    auto [mode, shift] = modes[k];
    // Set on each pass, so changing from Silent to another mode also turns the silence off.
    dns_->SetSilent(name, mode == SeedMode::Silent);
    if (mode == SeedMode::NxDomain) {
      dns_->Remove(name);
      continue;
    }
    DnsRecords r;
    // The shift counts only in mode Different: with shift 2, port 9000 is published as 9002.
    int moved = mode == SeedMode::Different ? shift : 0;
    for (int i = 0; i < kChatServers; i++) {
      // Leaves out the last server, so 24 of the 25 records are published.
      if (mode == SeedMode::Incomplete && i == kChatServers - 1) continue;
      r.txt.push_back(fmt::format("{} 127.0.0.1:{} {}", i, tcpPorts_[static_cast<size_t>(i)] + moved,
                                  wsPorts_[static_cast<size_t>(i)] + moved));
    }
    dns_->SetRecords(name, std::move(r));
  }
}

nlohmann::ordered_json ChatNet::SeedsJson() const {
  auto arr = nlohmann::ordered_json::array();
  std::lock_guard g(stateMu_);
  for (size_t k = 0; k < seedModes_.size(); k++)
    arr.push_back({{"seed", k},
                   {"name", ::zm::chat::config::SEEDS[k]},
                   {"mode", SeedModeName(seedModes_[k].first)},
                   {"shift", seedModes_[k].second}});
  return arr;
}

}  // namespace zm::testnet::chat
