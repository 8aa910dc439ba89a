/*
 * Decodes the files of a request into one list of coins and hands that list to a novka detect
 * command, whose output becomes the task's result. DetectReq starts a DetectCall through
 * StartTaskCall, and Run then unpacks, sets the step total and runs the command, in that order.
 * The first file that cannot be read (4097) or unpacked (4123) ends the run before the command
 * starts, so a result is given for the coins of every item or not at all.
 */
#include "api/detect.hpp"

#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "novka/batch.hpp"
#include "unpacker/unpacker.hpp"

namespace zm::api {

Result<> FromJson(ObjectReader& r, DetectItem& i) { return r.Get("data", i.Data); }

void ValidateDetectItem(const DetectItem& i, ValidationErrors& v) {
  v.Check("data", Required(i.Data));
  v.Check("data", Length(i.Data, 3, 256));
}

Result<> FromJson(ObjectReader& r, DetectRequest& q) {
  if (auto e = r.Get("items", q.Items); !e) return e;
  return r.Get("fix", q.Fix);
}

Result<> DetectRequest::Validate() const {
  ValidationErrors v;
  v.Check("items", RequiredList(Items.size()));
  v.Each("items", Items, ValidateDetectItem);
  return v.ToResult();
}

void to_json(Json& j, const DetectResponse& r) {
  j = Json::object();
  j["result"] = r.Result.ToJson();
}

// Success is returned whatever the batch holds, so this hook gives the command no reason to stop.
// The coins come by a mutable reference but are left as they are.
Result<> DetectCall::BatchFunction(const Context& ctx, std::vector<zelmark::Zelmark>& coins) {
  logger::L(ctx).Debugf("Detect. Calling batch function for {} notes", coins.size());
  return {};
}

void DetectCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Detecting Coins");
  SendProgress("Unpacking Coins", 0);

  std::vector<zelmark::Zelmark> coins;
  for (const auto& item : Args.Items) {
    auto data = ReadRequestFile(item.Data);
    if (!data) {
      log.Errorf("Failed to read file {}: {}", item.Data, data.error().Message);
      return SendError(ctx, perror::New(4097, "Failed to read file: " + data.error().Message));
    }
    log.Debugf("Decodes len {}", data->size());
    SendProgress("Unpacking Coins", 0);
    auto got = unpacker::MainUnpacker::New().Unpack(ctx, *data);
    if (!got) return SendError(ctx, perror::New(4123, "Failed to unpack coin: " + got.error().Message));
    // Coins of several generations may be mixed; nothing is compared with a wallet.
    coins.insert(coins.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  log.Debugf("Unpacked {} coins", coins.size());
  SendProgress("Placing Coins", 1);
  SendProgress("Powning", 0);

  auto cmd = novka::NewDetect(ProgressChannel);
  // The lambda keeps a bare this pointer, which is enough because cmd is local to Run and ends
  // before the call object does.
  cmd.SetBatchFunction([this](const Context& c, std::vector<zelmark::Zelmark>& b) { return BatchFunction(c, b); });
  // One step per server reply of every batch actually sent: coins of several generations go in
  // more batches than their count alone gives.
  const int64_t steps = static_cast<int64_t>(novka::DetectBatches(coins).size()) * 25;
  // Three batches make 75 steps. The total has to be in place before cmd.Run begins; without a
  // Task it is skipped and detection still runs.
  if (Task) Task->SetTotalIterations(static_cast<int>(steps));
  log.Debugf("Set iterfations for {} coins to {}", coins.size(), steps);
  auto out = cmd.Run(ctx, coins);
  if (!out) return SendError(ctx, out.error());
  SendResult(DetectResponse{std::move(*out)});
}

void DetectReq(const Request& r, Reply& w) { StartTaskCall<DetectCall>(r, w); }

}  // namespace zm::api
