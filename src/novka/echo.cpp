/*
 * Sends an empty request with command 0 to every server and reports who answered and how long it
 * took. Run takes an encryption coin if it can, sends the packets, has EchoSuccessFunction judge
 * the replies and copies the statuses and times into the output. A server that fails shows up in
 * its own status and is not counted as online; it does not end the command.
 */
#include "novka/echo.hpp"

#include "packet/encryption.hpp"

namespace zm::novka {

nlohmann::ordered_json EchoOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["online"] = Online;
  j["pownstring"] = PownString;
  j["pownarray"] = PownArray;
  j["latencies"] = Latencies;
  return j;
}

Echo NewEcho(tasks::ProgressChan progress) {
  Echo e;
  // NewServant gives a plain Servant, so only the base part of the Echo is assigned.
  static_cast<Servant&>(e) = NewServant(std::move(progress));
  return e;
}

EchoOutput Echo::Run(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Echoing");
  std::optional<zelmark::Zelmark> coin;
  if (auto c = packet::GetEncryptionCoin(ctx)) {
    coin = std::move(*c);
  } else {
    // Without an encryption coin the bodies go clear.
    L.Debugf("No encryption coin for Echo: {}", c.error().Message);
  }
  const zelmark::Zelmark* cp = coin ? &*coin : nullptr;

  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) packets.push_back(packet::NewRequestPacket(ctx, i, 0, 0, {}, cp));

  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);

  std::vector<Zelmark> none;
  auto g = ProcessGenericResponsesCommon(
      ctx, none, results,
      [this](const Context& c, std::vector<Zelmark>& coins, const packet::Response& r) {
        return EchoSuccessFunction(c, coins, r);
      },
      false);

  EchoOutput out;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    out.PownArray[i] = g.Statuses[i];
    // There may be fewer results than servers, and a missing one is given the time 0. A latency of
    // 0 is therefore no sign of a fast server; read it together with the status at the same index.
    out.Latencies[i] = static_cast<size_t>(i) < results.size() ? results[i].RequestTime : 0;
    if (g.Statuses[i] == zelmark::StatusPass) out.Online++;
  }
  out.PownString = GetPownStringFromStatusArray(g.Statuses);
  return out;
}

}  // namespace zm::novka
