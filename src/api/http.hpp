// The request and answer of one API call as the handlers see them, independent of the HTTP
// library: the router fills a Request (with the request's context and the matched path
// variables) and sends what the handler put into the Reply.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.hpp"

namespace zm::api {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  Context ctx;             // carries the request's logger (its lines bear rqid)
  std::string method;      // "GET", "POST", ...
  std::string path;        // decoded path
  std::string target;      // the request URI as received, query included
  std::string body;
  std::string routeName;   // empty for "/" and unmatched requests
  std::multimap<std::string, std::string, CaseLess> headers;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::map<std::string, std::string> vars;        // path variables of the matched route

  // A path variable; nothing when the route has none of that name or it is empty.
  std::optional<std::string> Var(std::string_view name) const;
  // The first value of a query parameter ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The first value of a header ("" when absent).
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header of that name (any case) or adds it.
  void SetHeader(std::string name, std::string value);
  std::string GetHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name);
};

using Handler = std::function<void(const Request&, Reply&)>;

}  // namespace zm::api
