// The window endpoints: open a URL with the desktop's default handler, resize the native window,
// and show the native file or folder dialog. All three read the query string and answer at once
// (no task); the picker waits while its dialog is open.
#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/json.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::api {

// The desktop's opener program, looked up on the search path.
inline constexpr const char* kOpenerProgram = "xdg-open";

struct WindowRequest {
  std::string URL;  // "url"
  // Required, and a well-formed URL ("must be a valid URL").
  Result<> Validate() const;
};

struct FilePickerRequest {
  std::string Type;  // "type": "file", "folder" or empty
  Result<> Validate() const;
};

// A URL with or without a scheme, shorter than 2083 characters, beginning neither with "." nor
// with "-", without blanks or control characters. Without a scheme it must name a host: a domain
// with a dot, an IP address, or any host with a port, optionally followed by a path.
bool IsURL(std::string_view s);

// The URL as the opener gets it: unchanged when it has a scheme ("name://"), else with
// "https://" in front, so that it is always taken as a URL and never as a file or an option.
std::string OpenerTarget(std::string_view url);

// Hands the URL to the desktop's opener and reaps it. An opener that cannot be started is written
// to standard error and logged at error level; the wallet carries on.
void openbrowser(const Context& ctx, const std::string& url);

// A decimal integer of the query (an optional sign and digits); anything else counts as 0.
int QueryInt(std::string_view s);

void WindowReq(const Request& r, Reply& w);        // GET /api/v1/window?url=
void WindowResizeReq(const Request& r, Reply& w);  // GET /api/v1/window/resize?w=&h=
void FilePickerReq(const Request& r, Reply& w);    // GET /api/v1/filepicker?type=

}  // namespace zm::api
