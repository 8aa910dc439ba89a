// The chat echo and settings endpoints: the chat-server echo as a task, the wallet's chat
// address, and the settings update that accepts an empty record.
#pragma once

#include "api/http.hpp"
#include "api/parent.hpp"
#include "tasks/tasks.hpp"

namespace zm::chat::api {

// The chat echo's call object: its result is the echo's output.
struct EchoCall : zm::api::Parent, tasks::Runnable {
  void Run(const Context& ctx) override;
};

// GET /api/v1/chat/echo
void EchoReq(const zm::api::Request& r, zm::api::Reply& w);
// GET /api/v1/chat/settings
void SettingsReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/settings
void UpdateSettingsReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
