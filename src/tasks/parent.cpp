/*
 * Reports an operation's course on its ProgressChannel as batches marked "running", "completed" or
 * "error". Both error overloads meet in SendErrorBatch, so their messages are put together and
 * logged alike.
 */
#include "tasks/parent.hpp"

namespace zm::tasks {

void Parent::SendProgress(const std::string& message, int steps) const {
  tasks::SendProgress(ProgressChannel, {"running", message, 0, nullptr, steps});
}

void Parent::SendResultJson(const Json& result) const {
  // NaN and infinity have no JSON form, so such a result is reported as error 4109 and no
  // "completed" batch is sent.
  if (HasNonFinite(result)) {
    SendErrorCommon({}, perror::New(4109, "Failed to encode output JSON: json: unsupported value: NaN or Inf"), "");
    return;
  }
  tasks::SendProgress(ProgressChannel, {"completed", "Command Completed", 0, result, 100});
}

void Parent::SendResultText(std::string text) const {
  ProgressBatch b{"completed", "Command Completed", 0, nullptr, 100};
  // The text is held through a shared pointer to const, so copies of the batch share one string.
  b.DataText = std::make_shared<const std::string>(std::move(text));
  tasks::SendProgress(ProgressChannel, std::move(b));
}

namespace {
void SendErrorBatch(const Context& ctx, const ProgressChan& ch, int code, std::string message,
                    const std::vector<std::string>& details, const std::string& addon) {
  if (!addon.empty()) message += " " + addon;
  logger::L(ctx).Debugf("Sending error {} {}", code, message);
  // Without details the data stays null and does not become an empty array.
  Json d = nullptr;
  if (!details.empty()) d = details;
  tasks::SendProgress(ch, {"error", std::move(message), code, std::move(d), 100});
}
}  // namespace

void Parent::SendErrorCommon(const Context& ctx, const ProgramError& e, const std::string& addon) const {
  SendErrorBatch(ctx, ProgressChannel, e.Code, e.Message, e.Details, addon);
}

void Parent::SendErrorCommon(const Context& ctx, const PlainError& e, const std::string& addon) const {
  // A plain error has no code of its own here and goes out as 4100 without details.
  SendErrorBatch(ctx, ProgressChannel, 4100, e.Text, {}, addon);
}

}  // namespace zm::tasks
