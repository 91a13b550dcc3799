// Read-only static files of one directory (the API description files under "/swagger/").
//
// A request path below the mount prefix names a file under the root directory; "." and ".."
// segments are resolved before the lookup and a resolved file (symbolic links followed) outside
// the root is treated as missing, so nothing outside the root is ever served. A directory gives its
// "index.html" or a listing; a missing file 404. Thread-safe (holds only the root).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/apiserver/http_server.h"

namespace tarnix::apiserver {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Answers req; prefix is the mount path ("/swagger/") that the request path starts with.
  void Serve(const HttpRequest& req, HttpResponse& res, std::string_view prefix) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tarnix::apiserver
