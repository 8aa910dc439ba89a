#include "monitor/monitor.hpp"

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

using novka::NovkaList;
using novka::TOTAL_NOVKAS;

// The periodic task. Made once and never destroyed, so a pass still running while the process
// exits never finds the list gone.
PeriodicTask& P() {
  static PeriodicTask* p = new PeriodicTask(kMonitorInterval);
  return *p;
}

// The first 25 primary addresses, for the echo's agents.
std::shared_ptr<const std::vector<std::string>> PrimaryForAgents() {
  std::lock_guard g(NovkaList.Mutex);
  auto list = std::make_shared<std::vector<std::string>>(NovkaList.PrimaryNovkaList);
  if (list->size() > static_cast<size_t>(TOTAL_NOVKAS)) list->resize(TOTAL_NOVKAS);
  return list;
}

void Pass(const Context& ctx, bool local) {
  const auto& L = logger::L(ctx);
  if (local) {
    L.Debug("Running Monitor of Local Novka servers Echo");
  } else {
    L.Debug("Running Monitor Echo");
  }
  auto echo = novka::NewEcho(nullptr);
  L.Debug("Pinging Primary Servers");
  // An agent without a primary entry keeps its active slot's address: none for an empty slot.
  echo.SetPrivateActiveNovkaList(PrimaryForAgents());
  auto out = echo.Run(ctx);
  ApplyMonitorPass(ctx, out, !local);
  L.Debug("Finished Monitor Echo");
  ShowNovkaList(ctx);
}

}  // namespace

std::array<int, TOTAL_NOVKAS> ApplyMonitorPass(const Context& ctx, const novka::EchoOutput& out, bool switchSerial) {
  const auto& L = logger::L(ctx);
  auto statuses = UpdatePownArrayCalcDeviation(ctx, out);

  if (switchSerial) {
    int slow = 0;
    for (int k = 0; k < TOTAL_NOVKAS; k++) {
      if (statuses[k] == kNoReply || out.Latencies[k] <= kSlowLatencyMs) continue;
      L.Debugf("NOVKA{} the latency is big: {} ms", k, out.Latencies[k]);
      slow++;
    }
    if (slow > kMaxSlowServers) {
      L.Debug("Too many slow NOVKAs. Switching to the serial mode");
      config::SERIAL_MODE.store(true);
    }
  }

  std::lock_guard g(NovkaList.Mutex);
  const auto& primary = NovkaList.PrimaryNovkaList;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto& slot = NovkaList.ActiveNovkaList[static_cast<size_t>(i)];
    if (statuses[i] == kNoReply) {
      L.Debugf("Novka is not responding r{}. It is excluded from the active list ", i);
      slot.reset();
      continue;
    }
    if (statuses[i] == zelmark::StatusPass) {
      L.Debugf("Novka available r{} ", i);
    } else {
      L.Debugf("Novka with error r{}. We will give it a chance to fix itself ", i);
    }
    // A server without a primary address stays unavailable.
    if (static_cast<size_t>(i) < primary.size()) {
      slot = primary[static_cast<size_t>(i)];
    } else {
      slot.reset();
    }
  }
  return statuses;
}

std::string ShowNovkaList(const Context& ctx) {
  const auto& L = logger::L(ctx);
  std::string letters;
  {
    std::lock_guard g(NovkaList.Mutex);
    const auto& primary = NovkaList.PrimaryNovkaList;
    const auto& backup = NovkaList.BackupNovkaList;
    for (size_t i = 0; i < static_cast<size_t>(TOTAL_NOVKAS); i++) {
      const auto& slot = NovkaList.ActiveNovkaList[i];
      if (slot && i < primary.size() && *slot == primary[i]) {
        letters += 'p';
      } else if (slot && i < backup.size() && *slot == backup[i]) {
        letters += 'b';
      } else {
        letters += '-';
      }
    }
  }
  L.Debug("NovkaChosen after Monitor: 'p' - primary, 'b' - backup, '-' - discarded");
  L.Infof("Connections to the NOVKA updated: {}", letters);
  L.Infof("Mode HTTP {}, Mode Serial {}", config::HTTP_MODE.load(), config::SERIAL_MODE.load());
  return letters;
}

void DoMonitorTask(const Context& ctx) { Pass(ctx, false); }

void DoMonitorLocalTask(const Context& ctx) { Pass(ctx, true); }

void DoMonitorWrapTask(const Context& ctx) {
  const auto& L = logger::L(ctx);
  DoMonitorTask(ctx);
  if (config::HTTP_MODE.load()) return;
  int failed = 0;
  {
    std::lock_guard g(NovkaList.Mutex);
    for (const auto& s : NovkaList.ActiveNovkaList) failed += !s.has_value();
  }
  L.Debugf("Echo failed servers {}", failed);
  if (failed == TOTAL_NOVKAS) {
    L.Debug("Switching to HTTP mode");
    config::HTTP_MODE.store(true);
    DoMonitorTask(ctx);
  }
}

void RunMonitorTask(bool once) {
  Context ctx = logger::SetContext({}, "SysEchoMonitor");
  const auto& L = logger::L(ctx);
  L.Debug("Running Monitor Task");
  {
    std::lock_guard g(NovkaList.Mutex);
    const auto& primary = NovkaList.PrimaryNovkaList;
    for (size_t i = 0; i < static_cast<size_t>(TOTAL_NOVKAS); i++)
      if (!NovkaList.ActiveNovkaList[i] && i < primary.size()) NovkaList.ActiveNovkaList[i] = primary[i];
  }
  if (config::USE_LOCAL_NOVKAS.load()) {
    L.Debug("Running Monitor for Local NOVKA servers");
    DoMonitorLocalTask(ctx);
  } else {
    DoMonitorWrapTask(ctx);
  }
  {
    std::lock_guard g(NovkaList.Mutex);
    for (int i = 0; i < TOTAL_NOVKAS; i++) {
      const auto& s = NovkaList.ActiveNovkaList[static_cast<size_t>(i)];
      L.Debugf("i={} {}", i, s ? *s : std::string("none"));
    }
  }
  if (once) {
    DoMonitorTask(ctx);
    return;
  }

  // The periodic pass uses neither the local-list variant nor the HTTP-mode fallback.
  P().Start([ctx] { DoMonitorTask(ctx); });
  L.Debug("Monitor Task Launched");
}

void SetMonitorInterval(std::chrono::milliseconds interval) { P().SetInterval(interval); }

void StopMonitorTask() { P().Stop(); }

}  // namespace zm::monitor
