// The chat-server monitor: echoes every chat server at start and then every 600 seconds, and
// keeps each server's active entry on its address while it answers well and in time (the coin
// monitor's latency rule), emptying it otherwise.
#pragma once

#include <chrono>
#include <string>

#include "chatnovka/echo.hpp"
#include "novka/echo.hpp"
#include "logger/logger.hpp"

namespace zm::monitor {

// One pass now on the calling thread (the local-list variant when the local server list is in
// use), then a task of its own that passes every 600 seconds; returns after the first pass.
void RunMonitorChatTask();
// One pass over the chat servers' own addresses.
void DoMonitorChatTask(const Context& ctx);
// One pass over the local server list's addresses.
void DoMonitorChatLocalTask(const Context& ctx);
// Logs the active list as letters ("p" on its address, "-" discarded); answers the letters.
std::string ShowChatNovkaList(const Context& ctx);

// The chat echo's answer in the coin echo's form, for the shared latency rule.
novka::EchoOutput AsCoinEchoOutput(const chatnovka::EchoOutput& out);

// ---- Seams for tests ----
// The time between periodic passes (600 seconds unless set; 0 restores).
void SetChatMonitorInterval(std::chrono::milliseconds interval);
// Ends the periodic task, waiting for a pass in progress.
void StopChatMonitorTask();

}  // namespace zm::monitor
