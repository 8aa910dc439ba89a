/*
 * Implements the lookups on a Request and the header edits on a Reply. Header names match without
 * regard to case, while query and path variable names must match exactly. A missing name gives an
 * empty value, not an error.
 */
#include "api/http.hpp"

#include <algorithm>
#include <cctype>

namespace zm::api {

namespace {
bool EqualNoCase(std::string_view a, std::string_view b) {
  // tolower is undefined for negative char values, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Names differing only in case, such as "Accept" and "accept", are neither less than the other, so
// the multimap treats them as one key.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> Request::Var(std::string_view name) const {
  auto it = vars.find(std::string(name));
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

// Tells "?a=" from an absent a; Query returns "" for both.
bool Request::HasQuery(std::string_view name) const { return query.contains(std::string(name)); }

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

void Reply::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // A replaced header keeps its position and the spelling it was first added with.
    if (EqualNoCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Reply::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return v;
  return {};
}

void Reply::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualNoCase(h.first, name); });
}

}  // namespace zm::api
