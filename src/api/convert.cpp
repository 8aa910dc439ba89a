#include "api/convert.hpp"

#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/readfile.hpp"

namespace zm::api {

using zelmark::Zelmark;

Result<> FromJson(ObjectReader& r, ConvertItem& i) { return r.Get("data", i.Data); }

void ValidateConvertItem(const ConvertItem& i, ValidationErrors& v) {
  v.Check("data", Required(i.Data));
  v.Check("data", Length(i.Data, 3, 256));
}

Result<> FromJson(ObjectReader& r, ConvertRequest& q) {
  if (auto e = r.Get("fix", q.Fix); !e) return e;
  if (auto e = r.Get("items", q.Items); !e) return e;
  return r.Get("name", q.Name);
}

Result<> ConvertRequest::Validate() const {
  ValidationErrors v;
  v.Check("items", RequiredList(Items.size()));
  v.Each("items", Items, ValidateConvertItem);
  v.Check("name", ValidateWallet(Name));
  return v.ToResult();
}

void to_json(Json& j, const ConvertResponse& r) {
  j = Json::object();
  j["result"] = r.Result.ToJson();
}

void ConvertCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Converting Coins");
  SendProgress("Unpacking Coins", 0);

  // Every file is read and decoded before any server is asked.
  std::vector<Zelmark> coins;
  for (const auto& item : Args.Items) {
    auto data = utils::ReadRequestFile(item.Data);
    if (!data) {
      log.Errorf("Failed to read file {}: {}", item.Data, data.error().Message);
      return SendError(ctx, perror::New(4097, "Failed to read file: " + data.error().Message));
    }
    SendProgress("Unpacking Coins", 0);
    auto got = unpacker::MainUnpacker::New().Unpack(ctx, *data);
    if (!got) return SendError(ctx, perror::New(4123, "Failed to unpack coin: " + got.error().Message));
    coins.insert(coins.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  log.Debugf("Unpacked {} coins", coins.size());

  // Coins of the current generation are valued by their denomination codes in a conversion: a
  // coin worth 10^6 whole coins would come back as six. They are imported, never converted.
  for (const auto& c : coins)
    if (convert::IsCurrentGeneration(c.SplitNumber)) {
      log.Errorf("Coin {} is of the current generation", c.String());
      return SendError(ctx, perror::New(4192, "Coins of the current generation cannot be converted"));
    }
  SendProgress("Placing Coins", 1);

  auto conv = convert::New(ProgressChannel);
  // SwitchShard and PickupCoins (25 steps each), then the pown that renews the new coins.
  auto setSteps = [this](int64_t n) {
    if (Task && n > 0) Task->SetTotalIterations(static_cast<int>(n));
  };
  setSteps(50 + 25);
  conv.onPownPlanned = [&setSteps](size_t batches) { setSteps(50 + static_cast<int64_t>(batches) * 25); };
  auto out = conv.Convert(ctx, Args.Name, std::move(coins));
  if (!out) return SendError(ctx, out.error());
  for (const auto& l : convert::NotFiledLines(out->NotFiledCoins)) log.Warnf("Coin not filed by grade: {}", l);
  SendResult(ConvertResponse{std::move(*out)});
}

void ConvertReq(const Request& r, Reply& w) { StartTaskCall<ConvertCall>(r, w); }

}  // namespace zm::api
