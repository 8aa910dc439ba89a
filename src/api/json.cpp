#include "api/json.hpp"

#include <cmath>
#include <sstream>

#include <fmt/format.h>

namespace zm::api {

namespace {
// The parser's text quotes the token it stopped in ("; last read: '...'"), which can be a password
// or a coin file's data from the body: the words stay, the quoted body text goes.
std::string WithoutBodyText(std::string msg) {
  static constexpr std::string_view kMark = "; last read: '";
  auto p = msg.find(kMark);
  if (p == std::string::npos) return msg;
  std::string tail;
  if (auto e = msg.rfind("; expected "); e != std::string::npos && e > p) tail = msg.substr(e);
  return msg.substr(0, p) + tail;
}
}  // namespace

namespace {
// Counts the values of the first JSON value in a text without building any, and stops at the
// first one past the limits: a body is built only when it cannot cost more than a small multiple
// of its size ("[]," costs a byte or so of text but dozens of bytes built).
class LimitCounter : public nlohmann::json_sax<Json> {
 public:
  enum class Stop { None, Depth, Values };
  Stop stop = Stop::None;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    if (++values_ <= kMaxRequestJsonValues) return true;
    stop = Stop::Values;
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= kMaxRequestJsonDepth) return true;
    stop = Stop::Depth;
    return false;
  }
  bool close() {
    depth_--;
    return true;
  }
  uint64_t values_ = 0;
  uint64_t depth_ = 0;
};
}  // namespace

namespace {
Result<> CheckLimits(std::string_view text) {
  LimitCounter count;
  (void)Json::sax_parse(text.begin(), text.end(), &count, nlohmann::json::input_format_t::json, false);
  if (count.stop == LimitCounter::Stop::Depth)
    return Fail(4110, fmt::format("the JSON value nests deeper than {} levels", kMaxRequestJsonDepth));
  if (count.stop == LimitCounter::Stop::Values)
    return Fail(4110, fmt::format("the JSON value holds more than {} values", kMaxRequestJsonValues));
  return {};
}

// The text of a syntax error of the parser.
std::string SyntaxErrorText(std::string_view text, const std::string& what) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "EOF";
  return WithoutBodyText(what);
}
}  // namespace

Result<> SaxParseFirst(std::string_view text, RequestSax& sax) {
  if (auto r = CheckLimits(text); !r) return r;
  sax.error_.reset();
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Fail(4110, WithoutBodyText(e.what()));
  }
  if (sax.error_) return Fail(4110, SyntaxErrorText(text, *sax.error_));
  return {};
}

Result<Json> ParseFirst(std::string_view text) {
  if (auto r = CheckLimits(text); !r) return Fail(r.error());
  // The value is built straight from the text (no copy of the body): the parser reads one value
  // and leaves what follows.
  Json j;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> dom(j, true);
    (void)Json::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json, false);
  } catch (const Json::parse_error& e) {
    return Fail(4110, SyntaxErrorText(text, e.what()));
  } catch (const std::exception& e) {
    return Fail(4110, WithoutBodyText(e.what()));
  }
  return j;
}

Result<ObjectReader> ObjectReader::Of(const Json& j, std::string recordName) {
  static const Json empty = Json::object();
  if (j.is_null()) return ObjectReader(&empty, std::move(recordName));
  if (!j.is_object()) {
    return Fail(4110, std::string("json: cannot unmarshal ") + j.type_name() + " into " +
                          (recordName.empty() ? std::string("a request record") : "field " + recordName));
  }
  return ObjectReader(&j, std::move(recordName));
}

bool ObjectReader::Has(std::string_view key) const {
  for (const auto& [k, v] : obj_->items())
    if (EqualFold(k, key) && !v.is_null()) return true;
  return false;
}

bool ObjectReader::EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<> ObjectReader::TypeError(const Json& v, std::string_view key, std::string_view want) const {
  std::string got = v.is_number() ? "number" : v.type_name();
  if (v.is_number()) got += " " + v.dump();
  return Fail(4110, "json: cannot unmarshal " + got + " into field " +
                        (name_.empty() ? std::string() : name_ + ".") + std::string(key) + " of type " +
                        std::string(want));
}

}  // namespace zm::api
