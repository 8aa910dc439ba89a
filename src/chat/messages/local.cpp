/*
 * Sits between the message flows and the storage layer: writing stamps a message with the current
 * second and a direction, reading sorts what storage returns and reshapes it for the API. Storage
 * errors are wrapped with a code on reads and passed through unchanged on writes.
 */
#include "chat/messages/local.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "utils/clock.hpp"

namespace zm::chat::messages {

namespace {

// Cut to whole seconds, so messages stored within one second tie in GetLocal's sort.
storage::TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(utils::WallNow()); }

}  // namespace

std::string FormatTime(storage::TimePoint t) {
  const std::time_t s = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  // localtime_r fails when the year does not fit tm_year. The fallback is UTC, with the offset set
  // to 0 so that the text ends in Z, and after that the bare count of seconds.
  if (!::localtime_r(&s, &tm)) {
    if (!::gmtime_r(&s, &tm)) return fmt::format("{}", t.time_since_epoch().count());
    tm.tm_gmtoff = 0;
  }
  // The year is widened first, so that adding 1900 cannot overflow an int.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int64_t(tm.tm_year) + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is printed once and the parts come from the absolute value: -12600 seconds gives a =
  // 12600, 3 hours and 210 % 60 = 30 minutes, so -03:30.
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

void to_json(nlohmann::ordered_json& j, const LocalMessage& m) {
  j = nlohmann::ordered_json::object();
  j["is_outgoing"] = m.IsOutgoing;
  j["message"] = m.Message;
  j["time"] = FormatTime(m.Timestamp);
  j["novka_idx"] = m.NovkaIDX;
}

void to_json(nlohmann::ordered_json& j, const Conversation& c) {
  j = nlohmann::ordered_json::object();
  j["sn"] = c.Sn;
  j["id"] = c.ConversationID;
  j["title"] = c.Title;
}

Result<std::vector<LocalMessage>> GetLocal(const Context& ctx, uint32_t sn, uint16_t conversationID) {
  const auto& log = logger::L(ctx);
  log.Debug("Get Messages");
  auto stored = storage::GetMessages(ctx, sn, conversationID);
  if (!stored) {
    log.Errorf("Failed to get local messages: {}", stored.error().Message);
    return Fail(4167, "Failed to get local messages: " + stored.error().Message);
  }
  std::stable_sort(stored->begin(), stored->end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  std::vector<LocalMessage> out;
  out.reserve(stored->size());
  // Moves the texts out of the stored list, which is not used afterwards.
  for (auto& m : *stored) out.push_back({m.IsOutgoing, std::move(m.Message), m.Timestamp, m.NovkaIDX});
  // The texts stay out of the log: only how many there are.
  log.Debugf("Messages: {}", out.size());
  return out;
}

Result<> AddLocal(const Context& ctx, uint32_t sn, uint16_t conversationID, std::string_view text, int novkaIdx) {
  return storage::AddMessage(ctx, sn, 0, conversationID, text, true, novkaIdx, Now());
}

Result<> AddLocalIncoming(const Context& ctx, uint32_t sn, uint32_t id, uint16_t conversationID, std::string_view text,
                          int novkaIdx) {
  return storage::AddMessage(ctx, sn, id, conversationID, text, false, novkaIdx, Now());
}

Result<std::vector<Conversation>> ListConversations(const Context& ctx) {
  auto list = storage::ListConversations(ctx);
  if (!list) {
    logger::L(ctx).Errorf("Failed to list conversation: {}", list.error().Message);
    return Fail(4097, "Failed to get conversations: " + list.error().Message);
  }
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  std::vector<Conversation> out;
  out.reserve(list->size());
  for (auto& c : *list) out.push_back({c.Sn, c.ConversationID, std::move(c.Title)});
  return out;
}

}  // namespace zm::chat::messages
