// The reporting base of every operation that runs as a task: what the operation has to say
// (progress, its result, its error) becomes progress batches on the task's queue.
#pragma once

#include <exception>
#include <string>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/jsontext.hpp"
#include "tasks/tasks.hpp"

namespace zm::tasks {

// An error that is not a ProgramError: reported with code 4100 and its text.
struct PlainError {
  std::string Text;
};

struct Parent {
  ProgressChan ProgressChannel;

  // One "running" batch with the message and step count.
  void SendProgress(const std::string& message, int steps) const;
  // The "completed" batch with the result; the task's last batch on success. A result without a
  // JSON form is reported as error 4109 instead.
  void SendResultJson(const Json& result) const;
  template <class T>
  void SendResult(const T& result) const {
    Json j;
    try {
      j = result;
    } catch (const std::exception& e) {
      SendErrorCommon({}, perror::New(4109, std::string("Failed to encode output JSON: ") + e.what()), "");
      return;
    }
    SendResultJson(j);
  }
  // The same with the result already serialised (compact JSON text from Dump, finite numbers
  // only): the task keeps and answers the text as it stands.
  void SendResultText(std::string text) const;
  // The "error" batch; the task's last batch on failure.
  void SendError(const Context& ctx, const ProgramError& e) const { SendErrorCommon(ctx, e, ""); }
  void SendError(const Context& ctx, const PlainError& e) const { SendErrorCommon(ctx, e, ""); }
  void SendErrorAddon(const Context& ctx, const ProgramError& e, const std::string& addon) const {
    SendErrorCommon(ctx, e, addon);
  }
  void SendErrorAddon(const Context& ctx, const PlainError& e, const std::string& addon) const {
    SendErrorCommon(ctx, e, addon);
  }
  void SendErrorCommon(const Context& ctx, const ProgramError& e, const std::string& addon) const;
  void SendErrorCommon(const Context& ctx, const PlainError& e, const std::string& addon) const;
};

}  // namespace zm::tasks
