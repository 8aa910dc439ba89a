// The coin-server monitor: echoes the primary address of every coin server at start and then
// every 600 seconds, keeps each server's active slot on its primary address or empties it
// (unavailable), and switches the process to serial mode when the network is slow and to HTTP
// mode when, in the first pass, no server answers at all.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "logger/logger.hpp"
#include "novka/echo.hpp"

namespace zm::monitor {

// The time between two periodic passes.
inline constexpr std::chrono::seconds kMonitorInterval{600};
// An answer slower than this counts as slow; more than kMaxSlowServers slow servers switch
// serial mode on.
inline constexpr int64_t kSlowLatencyMs = 500;
inline constexpr int kMaxSlowServers = 12;

// With once: two passes on the calling thread (three when the first switched HTTP mode on), then
// return. Without: one pass, then a task of its own passes every 600 seconds; returns at once.
void RunMonitorTask(bool once);

// The first 25 primary addresses, for the agents of an echo that must reach every primary server.
std::shared_ptr<const std::vector<std::string>> PrimaryForAgents();

// One pass over the primary addresses, with the HTTP-mode fallback of the first pass.
void DoMonitorWrapTask(const Context& ctx);
// One pass over the primary addresses (serial-mode switch included).
void DoMonitorTask(const Context& ctx);
// One pass over the local server list (no serial-mode switch).
void DoMonitorLocalTask(const Context& ctx);
// What a pass does with an echo's answer: the latency rule, the serial-mode switch (when
// switchSerial) and the 25 active slots. Answers the statuses it applied.
std::array<int, novka::TOTAL_NOVKAS> ApplyMonitorPass(const Context& ctx, const novka::EchoOutput& out,
                                                      bool switchSerial);
// Logs the 25 slots as letters ("p" primary, "b" backup, "-" unavailable) and the two modes;
// answers the letters.
std::string ShowNovkaList(const Context& ctx);

// ---- Seams for tests ----

// The time between periodic passes (600 seconds unless set; 0 restores).
void SetMonitorInterval(std::chrono::milliseconds interval);
// Ends the periodic task started by RunMonitorTask(false), waiting for a pass in progress.
void StopMonitorTask();

}  // namespace zm::monitor
