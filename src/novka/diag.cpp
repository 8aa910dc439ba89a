/*
 * Sends one payload to all servers and collects a body or an error from each. RunDiagnostic builds
 * and sends the packets and has DiagnosticSuccessFunction judge each reply; DiagnosticData then
 * gives access to a kept body, and ValidUtf8 makes text fit for UTF-8 output. No quorum is tested
 * here, so the caller decides what a partial answer is worth.
 */
#include "novka/diag.hpp"

#include "novka/batch.hpp"

namespace zm::novka {

std::pair<int, std::any> DiagnosticSuccessFunction(const Context& ctx, const packet::Response& r) {
  // The any must hold exactly packet::Bytes, because the any_cast in DiagnosticData gives null for
  // any other type.
  if (r.Header.Status == 250) return {zelmark::StatusPass, packet::Bytes(r.Data)};
  logger::L(ctx).Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status);
  return {zelmark::StatusError, {}};
}

GenericResponses RunDiagnostic(const Context& ctx, Servant& s, uint8_t code, std::span<const uint8_t> payload) {
  auto coin = ExchangeEncryptionCoin(ctx);
  const Zelmark* cp = coin ? &*coin : nullptr;
  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) packets.push_back(packet::NewRequestPacket(ctx, i, 0, code, payload, cp));
  auto results = s.Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
  // The shared reply accounting expects a coin list; these commands have none, so it gets an empty
  // one and the lambda ignores it.
  std::vector<Zelmark> none;
  return s.ProcessGenericResponsesCommon(
      ctx, none, results,
      [](const Context& c, std::vector<Zelmark>&, const packet::Response& r) { return DiagnosticSuccessFunction(c, r); },
      false);
}

const packet::Bytes* DiagnosticData(const std::any& data) { return std::any_cast<packet::Bytes>(&data); }

std::string ValidUtf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  // The bounds test makes a sequence cut off at the end of the text invalid instead of reading
  // past it.
  auto cont = [&](size_t k) { return k < n && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    // Zero marks an invalid start. Stray continuation bytes and the lead bytes C0, C1 and F5 to FF
    // match no branch and keep it.
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
        bool overlong = c == 0xE0 && c1 < 0xA0;
        bool surrogate = c == 0xED && c1 >= 0xA0;
        len = (overlong || surrogate) ? 0 : 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
        bool overlong = c == 0xF0 && c1 < 0x90;
        bool tooBig = c == 0xF4 && c1 >= 0x90;
        len = (overlong || tooBig) ? 0 : 4;
      }
    }
    // Only one byte is skipped, so the next one is tried as a new start: E2 82 41 becomes two
    // replacement characters and then "A".
    if (len == 0) {
      out += kReplacement;
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zm::novka
