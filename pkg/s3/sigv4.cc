#include "pkg/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <absl/strings/str_join.h>

namespace tarnix::s3 {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Header value with blanks trimmed at both ends and inner runs of blanks made one.
std::string TrimValue(const std::string& v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string Scope(const std::string& amz_date, const std::string& region, const std::string& service) {
  return amz_date.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
}

std::string Signature(const Credentials& credentials, const std::string& amz_date, const std::string& region,
                      const std::string& service, const std::string& string_to_sign) {
  std::string key = Hmac("AWS4" + credentials.secret_access_key, amz_date.substr(0, 8));
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, string_to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::vector<std::string> HeaderNames(const SigningRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(Lower(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  return absl::StrJoin(encoded, "&", absl::PairFormatter("="));
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string UriEncode(std::string_view in, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string CanonicalRequest(const SigningRequest& request, const std::vector<std::string>& signed_header_names) {
  std::string out =
      request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" + CanonicalQuery(request.query) + "\n";
  for (const auto& name : signed_header_names) {
    std::string value;
    bool first = true;
    for (const auto& [n, v] : request.headers) {
      if (Lower(n) != name) continue;
      if (!first) value += ",";
      value += TrimValue(v);
      first = false;
    }
    out += name + ":" + value + "\n";
  }
  out += "\n" + absl::StrJoin(signed_header_names, ";") + "\n" + request.payload_hash;
  return out;
}

std::string StringToSign(const std::string& amz_date, const std::string& region, const std::string& service,
                         const std::string& canonical_request) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + Scope(amz_date, region, service) + "\n" +
         Sha256Hex(canonical_request);
}

std::string AuthorizationHeader(const SigningRequest& request, const Credentials& credentials,
                                const std::string& amz_date, const std::string& region, const std::string& service) {
  std::vector<std::string> names = HeaderNames(request);
  std::string sts = StringToSign(amz_date, region, service, CanonicalRequest(request, names));
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + Scope(amz_date, region, service) +
         ", SignedHeaders=" + absl::StrJoin(names, ";") +
         ", Signature=" + Signature(credentials, amz_date, region, service, sts);
}

std::string PresignQuery(const SigningRequest& request, const Credentials& credentials, const std::string& amz_date,
                         const std::string& region, std::chrono::seconds expires, const std::string& service) {
  SigningRequest signing = request;
  signing.payload_hash = "UNSIGNED-PAYLOAD";
  std::vector<std::string> names = HeaderNames(signing);
  signing.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  signing.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + Scope(amz_date, region, service));
  signing.query.emplace_back("X-Amz-Date", amz_date);
  signing.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  signing.query.emplace_back("X-Amz-SignedHeaders", absl::StrJoin(names, ";"));
  std::string sts = StringToSign(amz_date, region, service, CanonicalRequest(signing, names));
  return CanonicalQuery(signing.query) + "&X-Amz-Signature=" + Signature(credentials, amz_date, region, service, sts);
}

}  // namespace tarnix::s3
