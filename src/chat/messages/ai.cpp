/*
 * Carries a question to an AI serial number and brings its answers back. AIPost reads the stored
 * conversation, builds a bounded prompt, picks a server, checks the balance and sends, then stores
 * the line, so that the next prompt has it as context and prefers the same server. Answers come
 * back in two steps: AIPoll lists headers, and AIGet takes those headers, fetches each answer,
 * counts the newly finished ones for billing and saves them. Callers in the process share the flag
 * that lets one poll run at a time and the set of answers already counted, which a mutex guards.
 */
#include "chat/messages/ai.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chat/billing/billing.hpp"
#include "config/config.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chatnovka/ai.hpp"
#include "chatnovka/lists.hpp"
#include "chatnovka/servant.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {

namespace {

constexpr std::string_view kUser = "user: ";
constexpr std::string_view kAssistant = "assistant: ";

// Set while one AIPoll runs; a call that finds it set gives up at once instead of waiting.
std::atomic<bool> AIIsPolling{false};

// Guards billed, which concurrent AIGet calls can reach together.
std::mutex billedMu;
// The key pairs the id with the server, so equal ids on two servers count as two answers. The set
// lives in memory and starts empty with each process.
std::set<std::pair<int, uint32_t>> billed;  // (server index, requested id) of finished answers

// Taken in one step; cleared on every way out.
struct PollFlag {
  // exchange returns the former value: false means this object set the flag and owns it, true
  // means another poll holds it. The destructor has to test this, or a refused call would clear
  // the flag of the poll still running.
  bool taken = !AIIsPolling.exchange(true);
  ~PollFlag() {
    if (taken) AIIsPolling.store(false);
  }
};

Result<chatcoin::Zelmark> MyCoin(const Context& ctx) {
  auto coin = loftravaults::GetMyIDCoin(ctx);
  if (!coin) {
    logger::L(ctx).Errorf("Failed to find my loftra vault: {}", coin.error().Message());
    return Fail(4115, "Failed to find ID Coin " + coin.error().Message());
  }
  return *coin;
}

}  // namespace

bool IsAISerial(uint32_t sn) { return std::find(kAISerials.begin(), kAISerials.end(), sn) != kAISerials.end(); }

// Loaded at each call, so a refusal names the address configured at that moment.
std::string PurchaseAddress() { return config::PURCHASE_ADDRESS.load(); }

Result<AIPrompt> BuildAIPrompt(const Context& ctx, const std::vector<LocalMessage>& lines, std::string_view text) {
  const auto& L = logger::L(ctx);
  AIPrompt p;
  // The server comes from the last element, so the lines must arrive sorted by time, as GetLocal
  // returns them.
  if (!lines.empty()) p.LastServer = lines.back().NovkaIDX;
  size_t first = 0;
  if (lines.size() > kAIContextLines) {
    L.Debugf("Limiting the number of messages to {}", kAIContextLines);
    first = lines.size() - kAIContextLines;
  }
  std::vector<std::string> context;
  for (size_t k = first; k < lines.size(); k++)
    context.push_back(std::string(lines[k].IsOutgoing ? kUser : kAssistant) + lines[k].Message + "\n");
  // The new text with its mark must fit alone. This check also bounds the dropping loop below:
  // once all context is gone the total equals own, which is within the limit, so drop cannot run
  // past the list.
  const size_t own = kUser.size() + text.size();
  if (own > chatnovka::kMaxAIPromptSize) {
    L.Errorf("The prompt is too long: {} bytes", own);
    return Fail(4100, "Message is too long");
  }
  // One request carries the whole prompt: the oldest context lines go first.
  size_t total = own;
  for (const auto& c : context) total += c.size();
  // Whole lines go, not parts of them. With a limit of 100, own of 40 and context lines of 30, 25
  // and 20, the total of 115 falls to 85 after one drop and two lines stay.
  size_t drop = 0;
  while (total > chatnovka::kMaxAIPromptSize) total -= context[drop++].size();
  if (drop > 0) L.Debugf("Dropped {} context lines to fit the prompt", drop);
  for (size_t k = drop; k < context.size(); k++) p.Prompt += context[k];
  p.ContextLines = context.size() - drop;
  p.Prompt += kUser;
  p.Prompt += text;
  return p;
}

int GetNovkaIDX(const Context& ctx, const chatcoin::Zelmark& coin, int last) {
  const auto& L = logger::L(ctx);
  L.Debugf("Picking a random NOVKA from {}. Last message was sent to r{}",
           chatnovka::GetPownStringFromStatusArray(coin.Statuses), last);
  // An index above 24 (a damaged conversation file) gives no preference, as 0 or less does.
  if (last > 0 && last < chatnovka::TOTAL_NOVKAS && coin.Statuses[static_cast<size_t>(last)] == chatcoin::StatusPass &&
      !chatnovka::ActiveAddress(last).empty()) {
    L.Debugf("Picking novka{} since it was the last novka for this conversation and it is onlie", last);
    return last;
  }
  std::vector<int> candidates;
  // Server i is judged by Statuses[i], and both tests are needed: the coin passes there and the
  // server has an address in use.
  for (int i = 0; i < chatnovka::TOTAL_NOVKAS; i++) {
    if (coin.Statuses[static_cast<size_t>(i)] != chatcoin::StatusPass) continue;
    if (chatnovka::ActiveAddress(i).empty()) {
      L.Debugf("Novka {} is not active. Skipping", i);
      continue;
    }
    candidates.push_back(i);
  }
  // With every status untried the loop above accepted none, so the active servers are added
  // without duplicates. A single tried status, even a failed one, switches this off.
  if (std::all_of(coin.Statuses.begin(), coin.Statuses.end(), [](int s) { return s == chatcoin::StatusUntried; })) {
    L.Debug("HeathCheck is not finished yet. We assume the coin is fine");
    for (int i = 0; i < chatnovka::TOTAL_NOVKAS; i++)
      if (!chatnovka::ActiveAddress(i).empty()) candidates.push_back(i);
  }
  if (candidates.empty()) {
    L.Errorf("No NOVKA servers available");
    return -1;
  }
  L.Debugf("Available NOVKA numbers {}", candidates);
  // The number indexes candidates, so it must lie below their count; the empty list is answered
  // above because it has no valid index.
  const auto k = utils::GenerateRandomNumber(0, static_cast<int64_t>(candidates.size()));
  const int r = candidates[static_cast<size_t>(k)];
  L.Debugf("Generated number {}, NOVKA {}", k, r);
  return r;
}

Result<> AIPost(const Context& ctx, uint32_t sn, std::string_view text, uint16_t conversationID) {
  const auto& L = logger::L(ctx);
  L.Debugf("AI Post call from me to {}", sn);
  auto coin = MyCoin(ctx);
  if (!coin) return Fail(coin.error());
  L.Debugf("Our coin is {} {}", coin->Sn, chatnovka::GetPownStringFromStatusArray(coin->Statuses));
  auto lines = GetLocal(ctx, sn, conversationID);
  if (!lines) {
    L.Errorf("Failed to load local messages: {}", lines.error().Message);
    return Fail(lines.error());
  }
  // Refused before billing: a prompt that cannot be sent must not pay.
  auto prompt = BuildAIPrompt(ctx, *lines, text);
  if (!prompt) return Fail(prompt.error());
  // The server must be chosen before the balance is checked, because CheckBalance takes its index.
  const int r = GetNovkaIDX(ctx, *coin, prompt->LastServer);
  L.Debugf("Chosen NOVKA {}", r);
  if (r < 0) return Fail(4104, "No NOVKA servers available");
  if (!billing::CheckBalance(ctx, r))
    return Fail(4135, "Not enough coins. You can purchase tokens at " + PurchaseAddress());
  // The texts stay out of the log: only their sizes.
  L.Debugf("Prompt: {} bytes", prompt->Prompt.size());
  L.Debugf("Total messages loaded {}", prompt->ContextLines);
  const auto* bytes = reinterpret_cast<const uint8_t*>(prompt->Prompt.data());
  // The line is stored after the post succeeds, so a failed send leaves no trace in the
  // conversation. The result of storing is dropped: the prompt is already out, and an error would
  // look like a failed send.
  if (auto p = chatnovka::AIPost(ctx, *coin, sn, conversationID, r, {bytes, prompt->Prompt.size()}); !p) {
    L.Errorf("Failed to post message: {}", p.error().Message);
    return Fail(4167, "Failed to post message: " + p.error().Message);
  }
  L.Debug("Message has been sent");
  (void)AddLocal(ctx, sn, conversationID, std::string(kUser) + std::string(text), r);
  return {};
}

Result<std::vector<MessageHeader>> AIPoll(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Poll Messages");
  // Must live until the function returns: its destructor frees the flag on the error returns too.
  PollFlag flag;
  if (!flag.taken) {
    L.Debug("AI Busy");
    return std::vector<MessageHeader>{};
  }
  auto coin = MyCoin(ctx);
  if (!coin) return Fail(coin.error());
  L.Debugf("Our coin is {}", coin->Sn);
  auto found = chatnovka::AIPoll(ctx, *coin);
  std::vector<MessageHeader> out;
  if (found)
    for (const auto& h : *found) out.push_back({h.ID, h.Length, h.From, h.ConversationID, h.NovkaIDX});
  if (out.empty()) L.Debug("No new messages");
  else L.Debugf("There are {} new messages", out.size());
  return out;
}

Result<std::vector<Message>> AIGet(const Context& ctx, const std::vector<MessageHeader>& headers) {
  const auto& L = logger::L(ctx);
  L.Debug("Get Messages");
  // The billing call at the end reads headers[0], so an empty list cannot go further.
  if (headers.empty()) return Fail(4211, "ID list is empty");
  auto coin = MyCoin(ctx);
  if (!coin) return Fail(coin.error());
  L.Debugf("Our coin is {}", coin->Sn);
  // out and finished gain one entry per header, or the function returns, so index k means the same
  // answer in headers, out and finished.
  std::vector<Message> out;
  std::vector<bool> finished;
  for (size_t k = 0; k < headers.size(); k++) {
    const auto& h = headers[k];
    L.Debugf("Downloading message {}/{}, ID {}, from {}", k + 1, headers.size(), h.ID, h.From);
    auto got = chatnovka::AIGet(ctx, *coin, {h.ID, h.Length, h.From, h.ConversationID, h.NovkaIDX});
    // The answer is stored in the conversation of the serial number it names: it must come from
    // the AI address the header names, so no server can put it into another conversation.
    if (got && (got->Sn != h.From || !IsAISerial(got->Sn))) {
      L.Errorf("NOVKA{} Invalid sender {}", h.NovkaIDX, got->Sn);
      // The reply is turned into an error here so that the failure branch below handles it like a
      // failed fetch.
      got = std::unexpected(perror::New(4104, fmt::format("NOVKA {}. Invalid sender:{}", h.NovkaIDX, got->Sn)));
    }
    if (!got) {
      L.Errorf("Failed to get message: {}", got.error().Message);
      return Fail(4167, "Failed to get messages: " + got.error().Message);
    }
    Message m;
    m.ID = got->ID;
    m.Sn = got->Sn;
    m.Timestamp = got->Timestamp;
    m.Data.assign(got->Data.begin(), got->Data.end());
    m.ConversationID = h.ConversationID;
    m.NovkaIDX = h.NovkaIDX;
    out.push_back(std::move(m));
    // A nonzero token count marks the answer as finished; one with zero is still returned and
    // saved, but not counted.
    finished.push_back(got->ConsumedTokens != 0);
  }
  // Counting starts after all fetches have succeeded: a failure above returns before any answer of
  // this call is marked, so a retry can still count it.
  uint32_t completed = 0;
  {
    std::lock_guard g(billedMu);
    for (size_t k = 0; k < out.size(); k++) {
      if (!finished[k]) continue;
      L.Debugf("Message {} is finished", out[k].ID);
      // A finished answer fetched again adds no token.
      if (billed.insert({headers[k].NovkaIDX, headers[k].ID}).second) completed++;
    }
  }
  L.Debugf("Finally. Messages: completed {}, total {}", completed, out.size());
  (void)billing::AddTokens(ctx, headers[0].From, headers[0].NovkaIDX, completed);
  SaveIncomingMessages(out);
  return out;
}

void ResetBilledForTests() {
  std::lock_guard g(billedMu);
  billed.clear();
}

}  // namespace zm::chat::messages
