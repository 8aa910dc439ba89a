/*
 * Holds the tables of command names and base timeouts and builds the fixed parts of a request. A
 * request starts with GetHeaderChat, or with GetHeaderCommon when it carries no challenge; the
 * command then adds its fields and AppendSignature ends it. UpdateHeaderUdpPackets has to come
 * after that, because its checksum covers everything behind the header, trailer included.
 */
#include "chatnovka/commands.hpp"

#include "utils/constants.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {

const std::map<uint16_t, std::string>& CommandNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<uint16_t, std::string> names = {
      {0, "pown"},
      {1, "detect"},
      {2, "find"},
      {3, "fix"},
      {4, "echo"},
      {11, "getticket"},
      {15, "version"},
      {21, "pang"},
      {30, "freeid"},
      {50, "fix2"},
      {51, "echoext"},
      {52, "hashdetect"},
      {53, "hashpang"},
      {100, "deposit"},
      {104, "withdraw"},
      {108, "transfer"},
      {110, "balance"},
      {112, "show_registry"},
      {114, "show_coins_by_denomination"},
      {116, "show_change"},
      {122, "break"},
      {123, "break_in_bank"},
      {130, "show_statement"},
      {131, "delete_all_statements"},
      {132, "show_payment"},
      {150, "sync_owner_add"},
      {152, "sync_owner_delete"},
      {172, "poll_messages"},
      {173, "post_message"},
      {174, "get_messages"},
      {182, "poll_ai_messages"},
      {183, "post_ai_message"},
      {184, "get_ai_message"},
      {185, "get_ai_pay"},
      {186, "post_stream_ai_message"},
      {215, "upgrade"},
      {216, "claim"},
  };
  return names;
}

std::optional<std::string> GetCommandName(uint16_t code) {
  const auto& m = CommandNames();
  auto it = m.find(code);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::map<uint16_t, int64_t>& DefaultBaseTimeouts() {
  static const std::map<uint16_t, int64_t> t = {{1, 8000},   {3, 32000},   {4, 5000},    {30, 10000},
                                                {50, 32000}, {51, 5000},   {112, 20000}, {114, 30000},
                                                {130, 20000}, {183, 30000}, {215, 20000}};
  return t;
}

// Two-byte fields are big-endian: code 184 gives bytes 0 and 184 at 4 and 5, coin id 3 gives 0 and
// 3 at 7 and 8. The server index has a single byte.
Bytes GetHeaderCommon(uint16_t code, uint16_t coinId, int serverIndex) {
  Bytes h(kRequestHeaderSize, 0);
  h[2] = static_cast<uint8_t>(serverIndex);
  h[4] = static_cast<uint8_t>(code >> 8);
  h[5] = static_cast<uint8_t>(code);
  h[7] = static_cast<uint8_t>(coinId >> 8);
  h[8] = static_cast<uint8_t>(coinId);
  h[12] = utils::CHAT_ECHO_BYTE;
  h[13] = utils::CHAT_ECHO_BYTE;
  return h;
}

std::array<uint8_t, 16> GetChallenge() {
  std::array<uint8_t, 16> c{};
  const auto& p = utils::CHAT_CHALLENGE_PATTERN;
  std::copy(p.begin(), p.end(), c.begin());
  // The CRC covers the pattern alone and fills the four bytes behind it.
  uint32_t crc = utils::CalcCrc32(p);
  c[12] = static_cast<uint8_t>(crc >> 24);
  c[13] = static_cast<uint8_t>(crc >> 16);
  c[14] = static_cast<uint8_t>(crc >> 8);
  c[15] = static_cast<uint8_t>(crc);
  return c;
}

Bytes GetHeaderChat(uint16_t code, int serverIndex) {
  Bytes h = GetHeaderCommon(code, 3, serverIndex);
  auto c = GetChallenge();
  h.insert(h.end(), c.begin(), c.end());
  return h;
}

std::array<uint8_t, 2> GetSignature() { return {kTrailerByte, kTrailerByte}; }

void AppendSignature(Bytes& request) {
  request.push_back(kTrailerByte);
  request.push_back(kTrailerByte);
}

void UpdateHeaderUdpPackets(std::vector<Bytes>& requests) {
  for (auto& r : requests) {
    // A request of exactly 1024 bytes is left alone, and so are the empty slots of a list meant
    // for few servers.
    if (r.size() <= kChecksumThreshold) continue;
    uint32_t crc = utils::CalcCrc32(std::span<const uint8_t>(r).subspan(kRequestHeaderSize));
    // Byte 6 lies in the header, outside the range the CRC covers, so writing it does not change
    // the checksum and a second run gives the same byte. A CRC of 0x12345678 stores 0x78.
    r[6] = static_cast<uint8_t>(crc);
  }
}

}  // namespace zm::chatnovka
