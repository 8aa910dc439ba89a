// The settings routes (the six keys of config.toml the web application changes) and the info
// route (version and the latest published one, the start-up failure, the mode switches, the
// download folder). All answer directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "settings/settings.hpp"

namespace zm::settings {
// Keys matched without regard to case; absent keys leave 0, false or null (an absent list stays
// apart from an empty one).
Result<> FromJson(api::ObjectReader& r, Settings& s);
}  // namespace zm::settings

namespace zm::api {

void GetSettingsReq(const Request& r, Reply& w);
void PostSettingsReq(const Request& r, Reply& w);

// ---- info ----

struct InfoResponse {
  std::string Version;
  std::string LatestVersion;
  bool UpgradeAvailable = false;
  std::string FatalError;
  bool IsSerialMode = false;
  bool IsHTTPMode = false;
  std::string DownloadFolder;
  Json ToJson() const;
};

// The address of the latest-version service; ZM_LATEST_VERSION_URL overrides it.
inline constexpr const char* kLatestVersionURL = "http://latest-version.zelmark.invalid/";
// The largest answer taken as a version; a longer one is not a version.
inline constexpr size_t kMaxVersionBody = 256;

// A version of Semantic Versioning 2.0.0, parsed strictly: MAJOR.MINOR.PATCH without leading
// zeros, an optional pre-release and build part, no leading "v". Numbers stay digit strings, so
// a number of any length compares correctly.
struct SemVer {
  std::string Major, Minor, Patch;
  std::vector<std::string> Pre;  // identifiers of the pre-release part
  std::string Build;
};
std::optional<SemVer> ParseSemVer(std::string_view s);
// Precedence: negative when a < b, 0 when equal (build parts ignored), positive when a > b.
int CompareSemVer(const SemVer& a, const SemVer& b);

void InfoReq(const Request& r, Reply& w);

}  // namespace zm::api
