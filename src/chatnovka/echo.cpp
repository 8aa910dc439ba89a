/*
 * Sends the echo request to all servers in one round and turns the replies into codes, a count of
 * passes and latencies, all by server index. Processing comes before the connections are closed,
 * and the output is filled from its results.
 */
#include "chatnovka/echo.hpp"

namespace zm::chatnovka {

void to_json(nlohmann::ordered_json& j, const EchoOutput& o) {
  j = nlohmann::ordered_json{
      {"online", o.Online}, {"pownstring", o.PownString}, {"pownarray", o.PownArray}, {"latencies", o.Latencies}};
}

Bytes EchoRequest(int serverIndex) {
  Bytes r = GetHeaderCommon(CmdEcho, 1, serverIndex);
  AppendSignature(r);
  return r;
}

Echo NewEcho(tasks::ProgressChan progress) {
  Echo e;
  static_cast<Servant&>(e) = NewServant(std::move(progress));
  return e;
}

EchoOutput Echo::Run(const Context& ctx) {
  logger::L(ctx).Debug("Echoing");
  std::vector<Bytes> requests;
  for (int i = 0; i < TOTAL_NOVKAS; i++) requests.push_back(EchoRequest(i));
  lastOverWebsocket = false;
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, requests, std::nullopt, false);
  auto g = ProcessGenericResponses(ctx, nullptr, results, EchoSuccessFunction());
  Novka.CloseConnections();
  EchoOutput out;
  out.PownArray = g.PownArray;
  for (size_t i = 0; i < results.size() && i < out.Latencies.size(); i++) {
    // The latency needs only an exchange without a transport error, while Online needs a pass, so
    // a server that answered badly shows a time but is not counted.
    out.Latencies[i] = results[i].ErrCode == ERR_NONE ? results[i].RequestTime : 0;
    out.Online += g.PownArray[i] == CodePass;
  }
  out.PownString = GetPownStringFromStatusArray(out.PownArray);
  return out;
}

}  // namespace zm::chatnovka
