// The storage-location routes: list, add, select and remove the folders that hold wallets. The
// select and remove routes name the folder in the URL as standard base64 of its path. Paths are
// spelled one way (doubled or trailing "/" and "." segments removed) before they are compared
// and stored. All answer directly.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"

namespace zm::api {

struct CreateLocationRequest {
  std::string Path;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, CreateLocationRequest& q);

struct SelectLocationRequest {
  std::string Path;
  Result<> Validate() const;
};

struct DeleteLocationRequest {
  std::string Path;
  Result<> Validate() const;
};

void ListLocationsReq(const Request& r, Reply& w);
void CreateLocationReq(const Request& r, Reply& w);
void SelectLocationReq(const Request& r, Reply& w);
void DeleteLocationReq(const Request& r, Reply& w);

}  // namespace zm::api
