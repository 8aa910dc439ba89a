/*
 * Maps folder and object requests onto a NOVKAFS store. Folder commands and the writing and
 * removal of objects run as tasks, whereas fetching an object happens inside the handler and
 * answers with the raw bytes. Validate and Run depend on each other: Run does not check the
 * command again, so a new command needs both an entry in the allowed list and a branch of its own.
 */
#include "api/fs.hpp"

#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "api/validation.hpp"
#include "fs/novkafs.hpp"

namespace zm::api {

namespace {

// A blank command returns early, so it is reported as missing and not also as an invalid value.
void CheckCommand(ValidationErrors& v, const std::string& cmd, std::initializer_list<const char*> allowed) {
  v.Check("command", Required(cmd));
  if (v.Has("command")) return;
  for (const char* a : allowed)
    if (cmd == a) return;
  v.Add("command", "must be a valid value");
}

}  // namespace

Result<> FromJson(ObjectReader& r, FsFolderRequest& q) {
  if (auto e = r.Get("path", q.Path); !e) return e;
  return r.Get("command", q.Command);
}

Result<> FsFolderRequest::Validate() const {
  ValidationErrors v;
  v.Check("path", Required(Path));
  v.Check("path", ValidateFilepath(Path));
  CheckCommand(v, Command, {"lsdir", "mkdir", "rmdir"});
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, FsObjectRequest& q) {
  if (auto e = r.Get("path", q.Path); !e) return e;
  if (auto e = r.Get("command", q.Command); !e) return e;
  return r.Get("data", q.Data);
}

Result<> FsObjectRequest::Validate() const {
  ValidationErrors v;
  v.Check("path", Required(Path));
  v.Check("path", ValidateFilepath(Path));
  CheckCommand(v, Command, {"put", "rm"});
  // Data matters to "put" alone; for "rm" it may be empty, and FsObjectCall::Run ignores it.
  if (Command == "put") v.Check("data", Required(Data));
  return v.ToResult();
}

void FsFolderCall::Run(const Context& ctx) {
  logger::L(ctx).Infof("Folder command {} {}", Args.Command, Args.Path);
  fs::NOVKAFS store(ProgressChannel, Task);
  if (Args.Command == "lsdir") {
    auto r = store.LsDir(ctx, Args.Path);
    if (!r) return SendErrorCommon(ctx, r.error(), "");
    return SendResult(*r);
  }
  // Whatever is neither "lsdir" nor "mkdir" is run as "rmdir". A command added to the allowed list
  // alone would therefore remove the folder.
  auto r = Args.Command == "mkdir" ? store.MkDir(ctx, Args.Path) : store.RmDir(ctx, Args.Path);
  if (!r) return SendErrorCommon(ctx, r.error(), "");
  SendResultJson(Json(nullptr));
}

void FsObjectCall::Run(const Context& ctx) {
  logger::L(ctx).Infof("Object command {} {}", Args.Command, Args.Path);
  fs::NOVKAFS store(ProgressChannel, Task);
  // Here "put" is the fallback: a command other than "rm" stores Args.Data at the path.
  auto r = Args.Command == "rm" ? store.RmObject(ctx, Args.Path) : store.PutObject(ctx, Args.Path, Args.Data);
  if (!r) return SendErrorCommon(ctx, r.error(), "");
  SendResultJson(Json(""));
}

void FsFolderReq(const Request& r, Reply& w) { StartTaskCall<FsFolderCall, ParseErrorText::WithDecoderText>(r, w); }
void FsObjectReq(const Request& r, Reply& w) { StartTaskCall<FsObjectCall, ParseErrorText::WithDecoderText>(r, w); }

std::string RobjPath(const std::string& urlPath) {
  // Whole segments only: "/robj/docs/robjects.txt" names "/docs/robjects.txt".
  std::string out;
  size_t i = 0;
  while (i < urlPath.size()) {
    // A segment counts only if the path ends or a slash follows right after it. Such segments are
    // dropped wherever they stand, so "/robj/a/robj/b" gives "/a/b", and "/robj" alone gives an
    // empty path.
    if (urlPath.compare(i, 5, "/robj") == 0 && (i + 5 == urlPath.size() || urlPath[i + 5] == '/')) {
      i += 5;
      continue;
    }
    // The search starts one past i to step over the segment's own slash. That keeps j above i, so
    // each pass moves forward and the loop ends.
    size_t j = urlPath.find('/', i + 1);
    if (j == std::string::npos) j = urlPath.size();
    out.append(urlPath, i, j - i);
    i = j;
  }
  return out;
}

void FsGetObjectReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  const std::string path = RobjPath(r.path);
  logger::L(ctx).Infof("Get object {}", path);
  fs::NOVKAFS store;
  auto data = store.GetObject(ctx, path);
  if (!data) return ErrorResponse(ctx, w, data.error());
  w.status = 200;
  w.SetHeader("Content-Type", "application/octet-stream");
  // The HTTP server writes Content-Length from the body: a second one here would be sent twice.
  w.body.assign(data->begin(), data->end());
}

}  // namespace zm::api
