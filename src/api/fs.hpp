// The servers' file store for the web application: folders (list, create, remove) and objects
// (upload a local file, remove) as tasks, and GET /robj/... answering an object's bytes directly.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

struct FsFolderRequest {
  std::string Path;
  std::string Command;  // "lsdir", "mkdir" or "rmdir"
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, FsFolderRequest& q);

struct FsObjectRequest {
  std::string Path;
  std::string Command;  // "put" or "rm"
  std::string Data;     // the local file to upload, for "put"
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, FsObjectRequest& q);

class FsFolderCall : public Parent, public tasks::Runnable {
 public:
  FsFolderRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class FsObjectCall : public Parent, public tasks::Runnable {
 public:
  FsObjectRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

void FsFolderReq(const Request& r, Reply& w);
void FsObjectReq(const Request& r, Reply& w);
void FsGetObjectReq(const Request& r, Reply& w);

// The object path of a /robj request: the path with each whole "/robj" segment removed.
std::string RobjPath(const std::string& urlPath);

}  // namespace zm::api
