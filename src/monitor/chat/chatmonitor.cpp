#include "monitor/chat/chatmonitor.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/config.hpp"
#include "monitor/latency.hpp"
#include "monitor/periodic.hpp"
#include "novka/serverlist.hpp"

namespace zm::monitor {

namespace {

using chatnovka::TOTAL_NOVKAS;

// Never destroyed, so a pass still running while the process exits never finds it gone.
PeriodicTask& P() {
  static PeriodicTask* p = new PeriodicTask(std::chrono::seconds(600));
  return *p;
}

std::array<int, TOTAL_NOVKAS> Judge(const Context& ctx, chatnovka::Echo& echo) {
  auto out = echo.Run(ctx);
  return UpdatePownArrayCalcDeviation(ctx, AsCoinEchoOutput(out));
}

}  // namespace

novka::EchoOutput AsCoinEchoOutput(const chatnovka::EchoOutput& out) {
  novka::EchoOutput o;
  o.Online = out.Online;
  o.PownString = out.PownString;
  for (int i = 0; i < TOTAL_NOVKAS && i < novka::TOTAL_NOVKAS; i++) {
    o.PownArray[static_cast<size_t>(i)] = out.PownArray[static_cast<size_t>(i)];
    o.Latencies[static_cast<size_t>(i)] = out.Latencies[static_cast<size_t>(i)];
  }
  return o;
}

std::string ShowChatNovkaList(const Context& ctx) {
  const auto& L = logger::L(ctx);
  auto s = chatnovka::Snapshot();
  std::string letters;
  for (size_t i = 0; i < static_cast<size_t>(TOTAL_NOVKAS); i++)
    letters += s.Active[i] && !s.Primary[i].empty() ? 'p' : '-';
  L.Debug("NovkaChosen after Monitor: 'p' - pass, '-' - discarded");
  L.Debugf("{}", letters);
  return letters;
}

void DoMonitorChatTask(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Running Monitor Echo");
  chatnovka::ActivateAll();
  L.Debug("Pinging Primary Servers");
  auto echo = chatnovka::NewEcho(nullptr);
  auto statuses = Judge(ctx, echo);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    bool ok = statuses[static_cast<size_t>(i)] == chatnovka::CodePass;
    if (!ok) L.Debugf("No r{} available", i);
    chatnovka::SetActive(i, ok);
  }
  L.Debug("Finished Monitor Echo");
  ShowChatNovkaList(ctx);
}

void DoMonitorChatLocalTask(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Running Monitor of Local Novka servers Echo");
  L.Debug("Pinging Chat Servers");
  auto echo = chatnovka::NewEcho(nullptr);
  auto local = std::make_shared<std::array<std::string, TOTAL_NOVKAS>>();
  {
    std::lock_guard g(novka::NovkaList.Mutex);
    const auto& p = novka::NovkaList.PrimaryNovkaList;
    for (size_t i = 0; i < local->size() && i < p.size(); i++) (*local)[i] = p[i];
  }
  echo.Novka.SetPrivateActiveNovkaList(local);
  auto statuses = Judge(ctx, echo);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    bool ok = statuses[static_cast<size_t>(i)] == chatnovka::CodePass;
    if (ok) {
      L.Debugf("Novka available r{} ", i);
    } else {
      L.Debugf("Novka failed r{} ", i);
    }
    chatnovka::SetActive(i, ok);
  }
  L.Debug("Finished Monitor Echo");
}

void RunMonitorChatTask() {
  Context ctx = logger::SetContext({}, "SysEchoMonitor");
  const auto& L = logger::L(ctx);
  L.Debug("Running Monitor Task");
  {
    auto s = chatnovka::Snapshot();
    for (int i = 0; i < TOTAL_NOVKAS; i++)
      if (!s.Active[static_cast<size_t>(i)]) chatnovka::SetActive(i, true);
  }
  if (config::USE_LOCAL_NOVKAS.load()) {
    L.Debug("Running Monitor for Local NOVKA servers");
    DoMonitorChatLocalTask(ctx);
  } else {
    DoMonitorChatTask(ctx);
  }
  {
    auto s = chatnovka::Snapshot();
    for (int i = 0; i < TOTAL_NOVKAS; i++) {
      bool on = s.Active[static_cast<size_t>(i)] && !s.Primary[static_cast<size_t>(i)].empty();
      L.Debugf("ichat={} {}", i, on ? s.Primary[static_cast<size_t>(i)] : std::string("none"));
    }
  }
  P().Start([ctx] { DoMonitorChatTask(ctx); });
  L.Debug("Monitor Chat Task Launched");
}

void SetChatMonitorInterval(std::chrono::milliseconds interval) { P().SetInterval(interval); }

void StopChatMonitorTask() { P().Stop(); }

}  // namespace zm::monitor
