/*
 * Sends and receives messages and files between contacts. Sending checks recipient, secret and
 * size, then seals, stripes and posts, and records a line locally afterwards. Receiving takes two
 * calls: Poll gives headers, and Get or GetFile takes them back, reassembles the stripes and
 * decrypts with a secret from the contact list. Get replaces a message it cannot open with a fixed
 * text and saves the list, while GetFile reports an error and saves nothing. A process-wide flag
 * keeps polls from overlapping, and the contacts are read anew by each call that needs them.
 */
#include "chat/messages/messages.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include "chat/contacts/contacts.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chat/messages/local.hpp"
#include "chatnovka/messages.hpp"
#include "utils/readfile.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {

namespace {

// Separate from the AI poll's flag, so the two kinds of poll do not block each other.
std::atomic<bool> polling{false};

using chatcoin::Zelmark;

// The common start: the own identity coin, or 4115.
Result<Zelmark> MyCoin(const Context& ctx) {
  const auto& L = logger::L(ctx);
  auto coin = loftravaults::GetMyIDCoin(ctx);
  if (!coin) {
    L.Errorf("Failed to find my loftra vault: {}", coin.error().Message());
    return Fail(4115, "Failed to find ID Coin " + coin.error().Message());
  }
  L.Debugf("Our coin is {}", coin->Sn);
  return *coin;
}

// What a post cannot carry is refused before anything is sent.
Result<> CheckRecipient(const Context& ctx, const Zelmark& me, uint32_t to) {
  const auto& L = logger::L(ctx);
  if (to == me.Sn) {
    L.Errorf("Sending to yourself is not implemented");
    return Fail(4128, "Sending to yourself is not implemented");
  }
  if (to > kMaxRecipient) {
    L.Errorf("Recipient {} is beyond the serial numbers a post can address", to);
    return Fail(4100, fmt::format("Recipient's serial number {} is too large: a message can be sent to at most {}", to,
                                  kMaxRecipient));
  }
  return {};
}

Result<> CheckPayloadSize(const Context& ctx, uint64_t n, const char* what) {
  // n is the size of the clear data, before sealing adds its overhead, so the limit is one on
  // clear bytes.
  if (n <= kMaxPayload) return {};
  logger::L(ctx).Errorf("{} of {} bytes does not fit in one post", what, n);
  return Fail(4100, fmt::format("{} is too large: its stripes would be longer than {} bytes, the most one post can "
                                "carry (at most {} bytes can be sent)",
                                what, kMaxStripe, kMaxPayload));
}

// The secret of the first listed contact with the recipient's serial number, or 4213.
Result<std::string> RecipientSecret(const Context& ctx, uint32_t to) {
  const auto& L = logger::L(ctx);
  auto list = contacts::ListContacts(ctx, false);
  if (!list) {
    L.Errorf("Failed to get contacts");
    return Fail(list.error());
  }
  for (const auto& c : *list) {
    if (c.Sn != to) continue;
    // A match without a secret ends the search and is answered like a missing contact; a later
    // entry with the same serial number is not tried.
    if (c.Secret.empty()) break;
    return c.Secret;
  }
  L.Errorf("Contact not found");
  return Fail(4213, "Contact with such SN does not exist");
}

// Seals, splits and posts; the 25 stripes posted.
Result<fs::Chunks> SealAndPost(const Context& ctx, const Zelmark& me, uint32_t to, utils::ByteView data,
                               const std::string& secret) {
  const auto& L = logger::L(ctx);
  L.Debug("Encrypting message");
  // The pair (me.Sn, to) is bound into the seal. The receiver's Decrypt has to pass the same pair
  // in the same order, with itself second.
  auto sealed = Encrypt(ctx, data, secret, me.Sn, to);
  if (!sealed) return Fail(sealed.error());
  L.Debug("Splitting message");
  auto stripes = SplitMessageBitByBitNew(*sealed);
  // The post takes a fixed array, so the stripes are copied and the list stays whole for the
  // return value. The split must give at least 25 entries.
  std::array<Bytes, 25> chunks;
  for (size_t i = 0; i < chunks.size(); i++) chunks[i] = stripes[i];
  if (auto r = chatnovka::Post(ctx, me, to, chunks); !r) {
    L.Errorf("Failed to post message: {}", r.error().Message);
    return Fail(4167, "Failed to post message: " + r.error().Message);
  }
  L.Debug("Message has been sent");
  return stripes;
}

// The complete contacts by serial number (the last in code-name order wins) and the pending
// invitations in code-name order.
struct Senders {
  std::map<uint32_t, contacts::Contact> known;
  std::vector<contacts::Contact> pending;
};

Result<Senders> ReadSenders(const Context& ctx) {
  auto list = contacts::ListContacts(ctx, true);
  if (!list) {
    logger::L(ctx).Errorf("Failed to get contacts");
    return Fail(list.error());
  }
  Senders s;
  for (auto& c : *list) {
    // Serial number 0 marks a contact whose number is not known yet. Such an entry cannot be
    // looked up by sender, so Open tries them one after the other.
    if (c.Sn == 0)
      s.pending.push_back(c);
    else
      s.known[c.Sn] = c;
  }
  return s;
}

Message FromServers(const chatnovka::Message& m) {
  Message out;
  out.ID = m.ID;
  out.Sn = m.Sn;
  out.Timestamp = m.Timestamp;
  // What the servers call Data are the stripes. They go to Raw, while Data of the result is filled
  // later with the opened text.
  for (size_t i = 0; i < out.Raw.size(); i++) out.Raw[i] = m.Data[i];
  return out;
}

Result<Bytes> Assemble(const Context& ctx, const Message& m) {
  // A copy: the assembly takes its list by non-const reference, and m.Raw is still written out by
  // to_json afterwards.
  fs::Chunks chunks(m.Raw.begin(), m.Raw.end());
  return AssembleMessageNew(ctx, chunks);
}

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The text of one downloaded message, or the fixed text that takes its place.
void Open(const Context& ctx, Message& m, uint32_t me, const Senders& senders) {
  // Nothing is reported to the caller: each way out has set m.Data, to the text or to a fixed one,
  // so one damaged message does not spoil the rest of a list.
  const auto& L = logger::L(ctx);
  L.Debug("Assembling");
  auto data = Assemble(ctx, m);
  if (!data) {
    m.Data = kFailedToAssemble;
    L.Warnf("Failed to assemble message from {}: {}", m.Sn, data.error().Message);
    return;
  }
  // For a known sender that contact's secret is the single one tried. A failure ends here and does
  // not go on to the invitations.
  if (auto it = senders.known.find(m.Sn); it != senders.known.end()) {
    auto text = Decrypt(ctx, *data, it->second.Secret, m.Sn, me);
    if (!text) {
      m.Data = kFailedToDecrypt;
      L.Warnf("Failed to decrypt message {} sent from {}: {}", m.ID, m.Sn, text.error().Message);
      return;
    }
    m.Data = AsText(*text);
    return;
  }
  L.Debugf("Unknown sender {}. We will see if it is a message from a previosly accepted invitation", m.Sn);
  // A pending contact has a secret but no serial number, so each secret is tried in turn. The GCM
  // tag makes a wrong secret fail instead of yielding garbage, so the first success identifies the
  // contact.
  for (const auto& c : senders.pending) {
    auto text = Decrypt(ctx, *data, c.Secret, m.Sn, me);
    if (!text) {
      L.Warnf("Can't decrypt message {} sent from {}: {}", m.ID, m.Sn, text.error().Message);
      continue;
    }
    m.Data = AsText(*text);
    // The update ties this serial number to the contact that owns the secret. senders is a
    // snapshot and does not change, so a second message from the same sender in this call goes
    // through the loop again. If the update fails, the text is still delivered.
    L.Debugf("Found SN {} for this message", m.Sn);
    if (auto r = contacts::SetSNBySecret(ctx, m.Sn, c.Secret); !r)
      L.Errorf("Failed to update contact {}:  {}", m.Sn, r.error().Message);
    return;
  }
  // Reached when no pending secret opened the message, or when there was none to try.
  m.Data = kUnknownSender;
  L.Warnf("Message {} sent from unknown contact {}", m.ID, m.Sn);
}

std::vector<chatnovka::MessageHeader> Ids(const std::vector<MessageHeader>& batch) {
  std::vector<chatnovka::MessageHeader> out;
  // Sender and conversation go out as 0: the request needs id and length, and the sender is taken
  // from the reply.
  for (const auto& h : batch) out.push_back({h.ID, h.Length, 0, 0});
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MessageHeader& h) {
  j = nlohmann::ordered_json{{"id", h.ID},
                             {"length", h.Length},
                             {"from", h.From},
                             {"conversation_id", h.ConversationID},
                             {"novka_idx", h.NovkaIDX}};
}

void to_json(nlohmann::ordered_json& j, const Message& m) {
  nlohmann::ordered_json raw = nlohmann::ordered_json::array();
  for (const auto& s : m.Raw) {
    // An empty stripe becomes null and keeps its place, so the position of the others still tells
    // which stripe they are.
    if (s.empty())
      raw.push_back(nullptr);
    else
      raw.push_back(utils::EncodeStdBase64(s));
  }
  j = nlohmann::ordered_json{{"id", m.ID},
                             {"sn", m.Sn},
                             {"message", m.Data},
                             {"time", FormatTime(storage::TimePoint(std::chrono::seconds(m.Timestamp)))},
                             {"Success", m.Success},
                             {"Raw", std::move(raw)},
                             {"conversation_id", m.ConversationID}};
  // GetFile fills File; a message from Get has no "data" key at all.
  if (m.File) j["data"] = utils::EncodeStdBase64(*m.File);
}

Result<fs::Chunks> Post(const Context& ctx, uint32_t to, std::string_view text) {
  logger::L(ctx).Debugf("Post call from me to {}", to);
  auto me = MyCoin(ctx);
  if (!me) return Fail(me.error());
  // The checks from here to the size run before any sealing, so a refusal leaves nothing posted
  // and nothing stored.
  if (auto r = CheckRecipient(ctx, *me, to); !r) return Fail(r.error());
  auto secret = RecipientSecret(ctx, to);
  if (!secret) return Fail(secret.error());
  if (auto r = CheckPayloadSize(ctx, text.size(), "Message"); !r) return Fail(r.error());
  // The local line is stored after the post succeeds and its result is ignored: the message is
  // out, so a storage failure must not look like a failed send.
  auto stripes = SealAndPost(ctx, *me, to, utils::AsBytes(text), *secret);
  if (!stripes) return stripes;
  (void)AddLocal({}, to, 0, text, -1);
  return stripes;
}

Result<fs::Chunks> PostFile(const Context& ctx, uint32_t to, const std::string& path) {
  const auto& L = logger::L(ctx);
  L.Debugf("PostFile call {} from me to {}", path, to);
  auto me = MyCoin(ctx);
  if (!me) return Fail(me.error());
  if (auto r = CheckRecipient(ctx, *me, to); !r) return Fail(r.error());
  auto secret = RecipientSecret(ctx, to);
  if (!secret) return Fail(secret.error());
  L.Debugf("Reading file {}", path);
  // A file too large for one post is refused on its size, before a byte of it is read.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    if (auto r = CheckPayloadSize(ctx, static_cast<uint64_t>(st.st_size), "File"); !r) return Fail(r.error());
  // Only a regular file is read, without ever waiting on a FIFO or a device.
  auto data = utils::ReadRequestFile(path, kMaxPayload);
  if (!data) {
    L.Errorf("Failed to read file {}: {}", path, data.error().Message);
    return Fail(4100, "Failed to read file");
  }
  L.Debugf("File {}, {} bytes", std::filesystem::path(path).filename().string(), data->size());
  // The conversation gets a line with path and size instead of the content, such as "/tmp/a.txt
  // (12 b) ".
  auto stripes = SealAndPost(ctx, *me, to, *data, *secret);
  if (!stripes) return stripes;
  (void)AddLocal({}, to, 0, fmt::format("{} ({} b) ", path, data->size()), -1);
  return stripes;
}

Result<std::vector<MessageHeader>> Poll(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Get Messages");
  // exchange tests and sets in one step, so of two simultaneous calls one gets false and goes on.
  // The other returns an empty list, which looks the same as no new messages.
  if (polling.exchange(true)) {
    L.Debug("Busy");
    return std::vector<MessageHeader>{};
  }
  // Must come after the busy test: a refused call that ran this destructor would free the flag of
  // the poll in progress. From here on every return clears it.
  struct Clear {
    ~Clear() { polling.store(false); }
  } clear;
  auto me = MyCoin(ctx);
  if (!me) return Fail(me.error());
  auto got = chatnovka::Poll(ctx, *me);
  if (!got) {
    L.Errorf("Failed to get new message: {}", got.error().Message);
    return Fail(4167, "Failed to get new messages: " + got.error().Message);
  }
  if (got->empty())
    L.Debug("No new messages");
  else
    L.Debugf("There are {} new messages", got->size());
  std::vector<MessageHeader> out;
  for (const auto& h : *got) out.push_back({h.ID, h.Length, h.From, 0, 0});
  return out;
}

// Fills batches greedily in the given order. With a limit of 100, lengths of 60, 30 and 40 give
// {60, 30} and {40}; no later message is moved forward to fill a gap.
std::vector<std::vector<MessageHeader>> Batches(const Context& ctx, const std::vector<MessageHeader>& headers) {
  const auto& L = logger::L(ctx);
  std::vector<std::vector<MessageHeader>> out;
  std::vector<MessageHeader> cur;
  uint64_t sum = 0;  // 64 bits: lengths from a request cannot wrap it
  for (const auto& h : headers) {
    if (sum + h.Length <= kBatchLimit) {
      L.Debugf("Message {} goes to this batch", h.ID);
      cur.push_back(h);
      sum += h.Length;
      continue;
    }
    L.Debugf("Message {} goes to the next batch", h.ID);
    // cur is empty here when the very first header is already over the limit. Without the test an
    // empty batch would be requested.
    if (!cur.empty()) out.push_back(std::move(cur));
    // A header over the limit still gets a batch of its own. sum then exceeds the limit, so the
    // next header opens another one.
    cur = {h};
    sum = h.Length;
  }
  // The last batch is still open when the loop ends; with no headers there is none to add.
  if (!cur.empty()) out.push_back(std::move(cur));
  L.Debugf("We have {} batches to poll. We will make {} requests", out.size(), out.size());
  return out;
}

Result<std::vector<Message>> Get(const Context& ctx, const std::vector<MessageHeader>& headers) {
  const auto& L = logger::L(ctx);
  L.Debug("Get Messages");
  auto me = MyCoin(ctx);
  if (!me) return Fail(me.error());
  // Read before the download, so an unreadable contact list fails the call without fetching
  // anything.
  auto senders = ReadSenders(ctx);
  if (!senders) return Fail(senders.error());
  auto batches = Batches(ctx, headers);
  std::vector<chatnovka::Message> received;
  // One failed batch fails the whole call, and the messages of earlier batches are dropped
  // unsaved.
  for (size_t b = 0; b < batches.size(); b++) {
    L.Debugf("Processing GET. bacth {}/{}", b, batches.size());
    auto got = chatnovka::Get(ctx, *me, Ids(batches[b]));
    if (!got) {
      L.Errorf("Failed to get message: {}", got.error().Message);
      return Fail(4167, "Failed to get messages: " + got.error().Message);
    }
    L.Debugf("Got {} messages", got->size());
    for (auto& m : *got) received.push_back(std::move(m));
  }
  L.Debugf("Total {} messages", received.size());
  std::vector<Message> out;
  for (const auto& r : received) {
    Message m = FromServers(r);
    Open(ctx, m, me->Sn, *senders);
    out.push_back(std::move(m));
  }
  L.Debug("Finally");
  // Runs after every message has been through Open, so the fixed texts of unreadable messages are
  // stored too.
  SaveIncomingMessages(out);
  return out;
}

Result<Message> GetFile(const Context& ctx, const MessageHeader& header) {
  const auto& L = logger::L(ctx);
  L.Debug("Get File");
  auto me = MyCoin(ctx);
  if (!me) return Fail(me.error());
  auto senders = ReadSenders(ctx);
  if (!senders) return Fail(senders.error());
  auto got = chatnovka::Get(ctx, *me, Ids({header}));
  if (!got) {
    L.Errorf("Failed to get message: {}", got.error().Message);
    return Fail(4167, "Failed to get messages: " + got.error().Message);
  }
  // The use of front() below needs at least one element.
  if (got->empty()) {
    // Too few servers gave the file: answered like a fetch that missed its quorum.
    L.Errorf("Failed to get message: file {} was given by too few servers", header.ID);
    return Fail(4167, "Failed to get messages: Not enough valid responses from the NOVKA servers");
  }
  Message m = FromServers(got->front());
  L.Debugf("File ID {}", m.ID);
  L.Debug("Assembling");
  auto data = Assemble(ctx, m);
  if (!data) {
    L.Warnf("Failed to assemble message from {}: {}", m.Sn, data.error().Message);
    return Fail(4100, fmt::format("Failed to put file together from {}", m.Sn));
  }
  // Pending invitations are not tried for a file: its sender must already be a contact with a
  // serial number.
  auto it = senders->known.find(m.Sn);
  if (it == senders->known.end()) {
    L.Warnf("Filee {} sent from unknown contact {}", m.ID, m.Sn);
    return Fail(4100, fmt::format("File sent from unknown contact {}", m.Sn));
  }
  auto bytes = Decrypt(ctx, *data, it->second.Secret, m.Sn, me->Sn);
  if (!bytes) {
    L.Warnf("Failed to decrypt message {} sent from {}: {}", m.ID, m.Sn, bytes.error().Message);
    return Fail(4100, fmt::format("Failed to decrypt file sent from {}", m.Sn));
  }
  // The copy into Data comes first, because the next step moves the bytes away.
  m.Data = AsText(*bytes);
  m.File = std::move(*bytes);
  return m;
}

// Used by Get and by AIGet. A failure is logged and the loop goes on, so one line that cannot be
// stored does not cost the others, and the caller still returns its full list.
void SaveIncomingMessages(const std::vector<Message>& list) {
  const auto& L = logger::L();
  L.Debug("Saving local incoming messages");
  for (const auto& m : list)
    if (auto r = AddLocalIncoming({}, m.Sn, m.ID, m.ConversationID, m.Data, m.NovkaIDX); !r)
      L.Warnf("Failed to save incoming message: {}", r.error().Message);
}

}  // namespace zm::chat::messages
