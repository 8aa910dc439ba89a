/*
 * Checks export, backup and transfer requests and carries them out as tasks. StartTask turns a
 * body into a validated request, moves it into a call object as Args and lets a prep step finish
 * it. The call's Run then loads the wallets, hands the work to the exporter, backup or transfer
 * module and sends a result or an error. Amounts arrive as whole coins in AmountFloat and must be
 * turned into base units in Amount before a module gets them. Export and transfer lock their
 * wallets before they read the contents.
 */
#include "api/export.hpp"

#include <cmath>
#include <thread>

#include "api/response.hpp"
#include "backup/backup.hpp"
#include "config/config.hpp"
#include "exporter/exporter.hpp"
#include "transfer/transfer.hpp"
#include "utils/spawn.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::api {

// Zero, also the default of the amount fields, is reported as blank before the range tests. The
// isfinite test is needed because NaN compares false with both limits and would pass; NaN and both
// infinities get the lower limit's message.
Result<> ValidatePayAmount(double v) {
  if (v == 0) return RuleFail("cannot be blank");
  if (!std::isfinite(v) || v < 0.00000001) return RuleFail("must be no less than 1e-08");
  if (v > MAX_PAY_AMOUNT) return RuleFail("must be no greater than 1e+07");
  return {};
}

// In a double, 0.29 * 1e8 comes out just below 29,000,000, and a plain cast would give 28,999,999.
// Call this only after ValidatePayAmount: its limit of 1e7 coins gives at most 1e15, which fits
// int64_t and which a double still holds exactly, while llround has no specified result for NaN or
// a value out of range.
uint64_t ToBaseUnits(double v) { return static_cast<uint64_t>(std::llround(v * 1e8)); }

Result<> FromJson(ObjectReader& r, ExportRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("amount", q.AmountFloat); !e) return e;
  if (auto e = r.Get("tag", q.Tag); !e) return e;
  if (auto e = r.Get("type", q.Type); !e) return e;
  return r.Get("folder", q.Folder);
}

Result<> ExportRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  v.Check("amount", ValidatePayAmount(AmountFloat));
  v.Check("tag", ValidateTag(Tag));
  v.Check("type", Required(Type));
  // An empty type is left to the Required check above, so it is not also reported as an invalid
  // value.
  if (!Type.empty() && Type != "zip" && Type != "bin" && Type != "png") v.Check("type", RuleFail("must be a valid value"));
  v.Check("folder", Required(Folder));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, BackupRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("folder", q.Folder); !e) return e;
  return r.Get("tag", q.Tag);
}

Result<> BackupRequest::Validate() const {
  ValidationErrors v;
  // An empty name skips the wallet name rule below, since BackupCall::Run takes it as a request
  // for all wallets.
  v.Check("name", Length(Name, 1, 64));
  // A given name names a wallet folder: the wallet store's rule keeps it inside its location.
  if (!Name.empty()) v.Check("name", ValidateWallet(Name));
  v.Check("folder", Required(Folder));
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, TransferRequest& q) {
  if (auto e = r.Get("srcname", q.SrcName); !e) return e;
  if (auto e = r.Get("dstname", q.DstName); !e) return e;
  if (auto e = r.Get("amount", q.AmountFloat); !e) return e;
  return r.Get("tag", q.Tag);
}

Result<> TransferRequest::Validate() const {
  ValidationErrors v;
  v.Check("srcname", ValidateWallet(SrcName));
  v.Check("dstname", ValidateWallet(DstName));
  v.Check("amount", ValidatePayAmount(AmountFloat));
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

void OpenFolder(const Context& /*ctx*/, const std::string& folder) {
  // A folder beginning with "-" must not read as an option.
  std::string arg = !folder.empty() && folder[0] == '-' ? "./" + folder : folder;
  // The detached thread can outlive both this call and the caller's string, so it works on its own
  // copy of the path. If the program does not start, there is nothing to wait for.
  std::thread([arg]() {
    if (auto pid = utils::StartProgram({"xdg-open", arg})) utils::WaitProgram(*pid);
  }).detach();
}

void ExportCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Exporting Coins");
  auto w = wallets::Load(ctx, Args.Name, false);
  if (!w) return SendErrorCommon(ctx, w.error(), "");
  // Collections are refused before the lock is taken, so such a call does not wait for another
  // operation just to fail.
  if (utils::IsCollection(Args.Name))
    return SendErrorCommon(ctx, perror::New(4211, "This operation is not valid for Collections"), "");
  Wallet = std::move(*w);
  // The coins leave the wallet: no other coin operation on it meanwhile.
  const auto lock = wallets::LockWallet(*Wallet);
  // The contents are read under the lock: no other operation moves coins meanwhile.
  if (auto r = Wallet->UpdateContents(ctx); !r) return SendErrorCommon(ctx, r.error(), "");
  SendProgress("Exporting Coins", 5);
  log.Debugf("We have read wallet contents, balance {}", Wallet->Balance);
  auto ex = exporter::New(ProgressChannel);
  if (!ex) {
    log.Errorf("Failed to init exporter: {}", ex.error().Message);
    return SendErrorCommon(ctx, ex.error(), "");
  }
  // Amount is still 0 up to here: the prep step of ExportReq changes only the tag, whereas a
  // transfer gets its base units from its handler.
  Args.Amount = ToBaseUnits(Args.AmountFloat);
  auto r = ex->Export(ctx, *Wallet, Args.Amount, Args.Tag, Args.Folder, Args.Type);
  if (!r) return SendErrorCommon(ctx, r.error(), "");
  if (!config::CmdCli.load()) {
    OpenFolder(ctx, Args.Folder);
    log.Debug("opening folder");
  }
  // The coins have left: a failure after that is reported beside the file, not as the task's end.
  if (!ex->Warning.empty()) return SendResultJson(Json{{"FileName", ex->FilePath}, {"warning", ex->Warning}});
  SendResultJson(nullptr);
}

void BackupCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Backuping Coins for {}", Args.Name);
  std::vector<wallets::Wallet> list;
  if (!Args.Name.empty()) {
    log.Debugf("Loading wallets {}", Args.Name);
    auto w = wallets::Load(ctx, Args.Name, true);
    if (!w) return SendErrorCommon(ctx, w.error(), "");
    list.push_back(std::move(*w));
  } else {
    log.Debug("Loading all wallets");
    auto all = wallets::GetWallets(ctx);
    if (!all) return SendErrorCommon(ctx, all.error(), "");
    for (auto& w : *all) {
      if (auto r = w.UpdateContents(ctx); !r) return SendErrorCommon(ctx, r.error(), "");
      list.push_back(std::move(w));
    }
  }
  // One step per wallet replaces the 75 set by BackupReq. With no wallets at all the 75 stays, the
  // loop below does nothing and the result is null.
  if (Task && !list.empty()) Task->SetTotalIterations(static_cast<int>(list.size()));
  auto b = backup::New(ProgressChannel, Task);
  Json last = nullptr;
  // The first failure ends the run, although the wallets before it have already been backed up. On
  // success the result is that of the last wallet alone, as each pass overwrites last.
  for (const auto& w : list) {
    log.Debugf("Backing up wallet {}", w.Name);
    auto r = b.BackupWallet(ctx, w, Args.Folder, Args.Tag);
    if (!r) return SendErrorCommon(ctx, r.error(), "");
    last = *r;
  }
  SendResultJson(last);
}

void TransferCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Transferring Coins");
  auto src = wallets::Load(ctx, Args.SrcName, false);
  if (!src) return SendErrorCommon(ctx, src.error(), "");
  if (utils::IsCollection(Args.SrcName))
    return SendErrorCommon(ctx, perror::New(4211, "This operation is not valid for Collections"), "");
  auto dst = wallets::Load(ctx, Args.DstName, false);
  if (!dst) return SendErrorCommon(ctx, dst.error(), "");
  if (utils::IsCollection(Args.DstName))
    return SendErrorCommon(ctx, perror::New(4211, "This operation is not valid for Collections"), "");
  // Both wallets are locked in one call before either is updated, so the contents that
  // TransferCoins works from are read under both locks.
  const auto lock = wallets::LockWallets(*src, *dst);
  // The loop goes over pointers because a list of wallets would hold copies, and the update would
  // then miss src and dst.
  for (auto* w : {&*src, &*dst})
    if (auto r = w->UpdateContents(ctx); !r) return SendErrorCommon(ctx, r.error(), "");
  log.Debugf("From: {} To {} {} ZM", Args.SrcName, Args.DstName, Args.Amount);
  auto t = transfer::New(ProgressChannel);
  auto r = t.TransferCoins(ctx, *src, *dst, Args.Amount, Args.Tag);
  if (!r) return SendErrorCommon(ctx, r.error(), "");
  SendResult(*r);
}

namespace {

// The task is created only after the request has passed validation, so a refused body leaves no
// task behind. The prep step gets call->Args, since req has been moved from by then, and whatever
// Run reads must be set before the task is started. A steps value of 0 leaves the task's total as
// CreateTask made it.
template <class Req, class Call>
void StartTask(const Request& r, Reply& w, int steps, const std::function<void(Req&, Call&, tasks::TaskPtr&)>& prep) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<Req>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto task = tasks::CreateTask(ctx);
  if (!task) return ErrorResponse(ctx, w, task.error());
  auto call = std::make_shared<Call>();
  call->ProgressChannel = (*task)->ProgressChannel;
  if (steps > 0) (*task)->SetTotalIterations(steps);
  call->Args = std::move(*req);
  prep(call->Args, *call, *task);
  (*task)->Run(ctx, std::static_pointer_cast<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, (*task)->ToJson());
}

}  // namespace

void ExportReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Export Request");
  // The tag is changed after validation, so ValidateTag judges it as it was sent and the exporter
  // gets the fixed form.
  StartTask<ExportRequest, ExportCall>(r, w, 35, [](ExportRequest& q, ExportCall&, tasks::TaskPtr&) {
    q.Tag = utils::FixTag(q.Tag);
  });
}

// The call keeps its task because the number of wallets, and so the step total, is known only
// inside Run.
void BackupReq(const Request& r, Reply& w) {
  StartTask<BackupRequest, BackupCall>(r, w, 75,
                                       [](BackupRequest&, BackupCall& c, tasks::TaskPtr& t) { c.Task = t; });
}

void TransferReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Transfer Request");
  StartTask<TransferRequest, TransferCall>(r, w, 0, [](TransferRequest& q, TransferCall&, tasks::TaskPtr&) {
    // TransferCall::Run reads Amount and not AmountFloat: without this line it would ask for a
    // transfer of 0 base units.
    q.Amount = ToBaseUnits(q.AmountFloat);
  });
}

}  // namespace zm::api
