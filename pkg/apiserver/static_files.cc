/*
 * Answers requests for paths below a mount prefix from one directory. The path is cut after the
 * prefix, percent-decoded, cleaned and joined to the root, then canonicalized so that symbolic
 * links are followed before the check against the root. What it names decides the reply: a file's
 * bytes, a directory's index or sorted listing, or a redirect when the trailing slash does not fit
 * the kind of entry.
 */
#include "pkg/apiserver/static_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "pkg/apiserver/router.h"

namespace tarnix::apiserver {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

// Fails on a '%' without two hex digits after it: "a%20b" gives "a b", while "%4" and "%zz" return
// false. On failure out holds the part decoded so far, so check the result first.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

// The extension is lowercased before the lookup, so "A.JSON" matches ".json".
const char* ContentType(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

void Redirect(HttpResponse& res, const std::string& location) {
  res.result(http::status::moved_permanently);
  res.set(http::field::location, location);
  res.body().clear();
  res.prepare_payload();
}

void Plain(HttpResponse& res, http::status status, const char* body) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
  res.prepare_payload();
}

// Both quote characters are covered because the result also goes inside a quoted href.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), e = root.end();
  auto q = p.begin();
  for (; r != e; ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

void StaticFiles::Serve(const HttpRequest& req, HttpResponse& res, std::string_view prefix) const {
  std::string_view url_path = TargetPath(ToStd(req.target()));
  // min keeps substr from throwing when the path is shorter than the prefix.
  std::string_view rest = url_path.substr(std::min(prefix.size(), url_path.size()));
  std::string decoded;
  // Decoding comes before CleanPath so that "%2e%2e" is resolved like "..". A NUL is refused
  // because it would end the file name early in system calls.
  if (!PercentDecode(rest, decoded) || decoded.find('\0') != std::string::npos) {
    Plain(res, http::status::bad_request, "400 Bad Request\n");
    return;
  }
  // Resolved as a rooted path first, so ".." can never climb above the root.
  std::string clean = CleanPath("/" + decoded);
  std::error_code ec;
  fs::path root = fs::weakly_canonical(root_, ec);
  if (ec) {
    NotFound(res);
    return;
  }
  // relative_path drops the leading slash; joining an absolute path would replace root instead of
  // extending it.
  fs::path candidate = root / fs::path(clean).relative_path();
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec || !Within(root, resolved) || !fs::exists(resolved, ec)) {
    NotFound(res);
    return;
  }
  if (fs::is_directory(resolved, ec)) {
    if (url_path.empty() || url_path.back() != '/') {
      // The location is relative to the request URL: /swagger/ui gives "ui/", which leads to
      // /swagger/ui/. Without that slash, relative links in the index would resolve one level too
      // high.
      std::string base(url_path.substr(url_path.rfind('/') + 1));
      Redirect(res, base + "/");
      return;
    }
    fs::path index = resolved / "index.html";
    if (fs::is_regular_file(index, ec)) {
      resolved = index;
    } else {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(resolved, ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory(ec)) name.push_back('/');
        names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      std::string body = "<pre>\n";
      for (const auto& n : names) body += "<a href=\"" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
      body += "</pre>\n";
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::move(body);
      res.prepare_payload();
      return;
    }
  } else if (!url_path.empty() && url_path.back() == '/') {
    // /swagger/a.json/ gives "../a.json", which leads to /swagger/a.json.
    std::string trimmed(url_path.substr(0, url_path.size() - 1));
    Redirect(res, "../" + trimmed.substr(trimmed.rfind('/') + 1));
    return;
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) {
    Plain(res, http::status::forbidden, "403 Forbidden\n");
    return;
  }
  std::ostringstream ss;
  // An empty file sets failbit on ss, but str() still gives the empty body.
  ss << in.rdbuf();
  res.result(http::status::ok);
  res.set(http::field::content_type, ContentType(resolved));
  res.body() = ss.str();
  res.prepare_payload();
}

}  // namespace tarnix::apiserver
