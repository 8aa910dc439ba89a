/*
 * Runs four server commands that take no arguments and passes their output on as JSON. Every
 * handler goes through StartDiagnostic, which creates a task, ties a new call object to the task's
 * progress channel and starts it. The reply holds the task record, while the outcome of the
 * command leaves through the call's own Send methods.
 */
#include "api/diagnostics.hpp"

#include "api/response.hpp"
#include "monitor/monitor.hpp"
#include "novka/audit.hpp"
#include "novka/echo.hpp"
#include "novka/stats.hpp"
#include "novka/version.hpp"

namespace zm::api {

void EchoCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("Echo API call");
  auto echo = novka::NewEcho(ProgressChannel);
  // Every primary server is asked, also those marked unavailable or replaced by a backup.
  echo.SetPrivateActiveNovkaList(monitor::PrimaryForAgents());
  // Unlike the three other commands, echo hands back its output directly and not a Result, so
  // there is no error branch: servers that did not answer can show only inside the output.
  auto out = echo.Run(ctx);
  log.Infof("Echo response. Active {} ({})", out.Online, out.PownString);
  SendResultJson(out.ToJson());
}

void VersionCall::Run(const Context& ctx) {
  auto out = novka::NewVersion(ProgressChannel).Run(ctx);
  if (!out) return SendErrorCommon(ctx, out.error(), "");
  SendResultJson(out->ToJson());
}

void ShowStatsCall::Run(const Context& ctx) {
  logger::L(ctx).Info("ShowStats API call");
  auto out = novka::NewShowStats(ProgressChannel).Run(ctx);
  if (!out) return SendErrorCommon(ctx, out.error(), "");
  SendResultJson(out->ToJson());
}

void AuditCall::Run(const Context& ctx) {
  logger::L(ctx).Info("Audit API call");
  auto out = novka::NewAudit(ProgressChannel).Run(ctx);
  if (!out) return SendErrorCommon(ctx, out.error(), "");
  SendResultJson(out->ToJson());
}

namespace {

// Call must derive from both Parent, which holds ProgressChannel, and tasks::Runnable. The channel
// is set before the task runs, since the call reports through it. The cast pointer shares
// ownership, so the call can outlive this handler.
template <class Call>
void StartDiagnostic(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto task = tasks::CreateTask(ctx);
  if (!task) return ErrorResponse(ctx, w, task.error());
  auto call = std::make_shared<Call>();
  call->ProgressChannel = (*task)->ProgressChannel;
  (*task)->Run(ctx, std::static_pointer_cast<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, (*task)->ToJson());
}

}  // namespace

void EchoReq(const Request& r, Reply& w) { StartDiagnostic<EchoCall>(r, w); }
void VersionReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Version CMD");
  StartDiagnostic<VersionCall>(r, w);
}
void ShowStatsReq(const Request& r, Reply& w) { StartDiagnostic<ShowStatsCall>(r, w); }
void AuditReq(const Request& r, Reply& w) { StartDiagnostic<AuditCall>(r, w); }

}  // namespace zm::api
