/*
 * Stores, returns and removes one picture on disk. Each handler asks core::GetCoinTemplatePath for
 * its place, so the three share no state but that file. An upload names a local source path, which
 * is validated, looked up, checked for its suffix and read whole into memory before the template
 * is replaced. File system failures answer with code 4097 and a cause, a suffix other than ".png"
 * with 4121.
 */
#include "api/cointemplate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/response.hpp"
#include "api/validation.hpp"
#include "core/core.hpp"
#include "locations/durable.hpp"
#include "utils/readfile.hpp"

namespace zm::api {

namespace {

// The system's text of a failed look-up: "stat <path>: <reason>".
std::string StatCause(const std::string& path, int e) { return "stat " + path + ": " + std::strerror(e); }

}  // namespace

Result<> FromJson(ObjectReader& r, CoinTemplateUploadRequest& q) { return r.Get("path", q.Path); }

Result<> CoinTemplateUploadRequest::Validate() const {
  ValidationErrors v;
  v.Check("path", Length(Path, 3, 256));
  v.Check("path", Required(Path));
  return v.ToResult();
}

void CoinTemplateUploadReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  const auto& log = logger::L(ctx);
  log.Debug("CoinTemplateUpload Request");
  auto req = DecodeJson<CoinTemplateUploadRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  struct stat st{};
  if (::stat(req->Path.c_str(), &st) != 0)
    return ErrorResponse(ctx, w, perror::New(4097, "File error. " + StatCause(req->Path, errno)));
  // The size test must come first: Validate lets three bytes through, and for "abc" size() - 4
  // would wrap round to a huge offset, at which compare throws std::out_of_range. The match is
  // case-sensitive, so "a.PNG" is refused.
  if (req->Path.size() < 4 || req->Path.compare(req->Path.size() - 4, 4, ".png") != 0)
    return ErrorResponse(ctx, w, perror::New(4121, "Only PNG files are supported"));
  const std::string tpl = core::GetCoinTemplatePath();
  // Before the first upload there is no template, hence ENOENT passes. Another failure, such as a
  // folder that may not be searched, ends the request before the source is read.
  if (::lstat(tpl.c_str(), &st) != 0 && errno != ENOENT)
    return ErrorResponse(ctx, w, perror::New(4097, "Origingal file error. " + StatCause(tpl, errno)));
  log.Debugf("Uploading template {}", req->Path);
  // Only a regular file of bounded size is read (a FIFO would block the handler); the new template
  // replaces the old one by a rename, so a failed copy keeps it and an export never reads half a file.
  auto data = utils::ReadRequestFile(req->Path);
  if (!data) return ErrorResponse(ctx, w, perror::New(4097, "Failed to open file. " + data.error().Message));
  if (auto wr = durable::WriteFileAtomic(tpl, *data, durable::Masked(0666)); !wr)
    return ErrorResponse(ctx, w, perror::New(4097, "Failed to copy file. " + wr.error().Message));
  log.Debugf("Copied {} bytes", data->size());
  SuccessResponse(ctx, w);
}

void CoinTemplateGetReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  const auto& log = logger::L(ctx);
  log.Debug("Get coin template");
  const std::string tpl = core::GetCoinTemplatePath();
  struct stat st{};
  if (::stat(tpl.c_str(), &st) != 0)
    return ErrorResponse(ctx, w, perror::New(4097, "File error. " + StatCause(tpl, errno)));
  auto data = utils::ReadRequestFile(tpl);
  if (!data) return ErrorResponse(ctx, w, perror::New(4097, "Failed to read file. " + data.error().Message));
  log.Debugf("Get template {}", tpl);
  SuccessResponseJson(ctx, w, utils::EncodeStdBase64(*data));
}

void CoinTemplateDeleteReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  const std::string tpl = core::GetCoinTemplatePath();
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link whose target is gone can still be deleted;
  // unlink then removes the link and leaves its target.
  if (::lstat(tpl.c_str(), &st) != 0)
    return ErrorResponse(ctx, w, perror::New(4097, "File error. " + StatCause(tpl, errno)));
  logger::L(ctx).Debugf("Deleting template {}", tpl);
  if (::unlink(tpl.c_str()) != 0)
    return ErrorResponse(ctx, w, perror::New(4097, std::string("Failed to delete file. ") + std::strerror(errno)));
  // The removal is a change to the folder, so the folder is what gets synced. The outcome does not
  // alter the reply.
  durable::SyncDir(durable::DirOf(tpl));
  SuccessResponse(ctx, w);
}

}  // namespace zm::api
