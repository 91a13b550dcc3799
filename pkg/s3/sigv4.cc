#include "pkg/s3/sigv4.h"
namespace tarnix::s3 {
std::string AmzDate(std::chrono::system_clock::time_point) { return ""; }
std::string UriEncode(std::string_view in, bool) { return std::string(in); }
std::string Sha256Hex(std::string_view) { return ""; }
std::string CanonicalRequest(const SigningRequest&, const std::vector<std::string>&) { return ""; }
std::string StringToSign(const std::string&, const std::string&, const std::string&, const std::string&) { return ""; }
std::string AuthorizationHeader(const SigningRequest&, const Credentials&, const std::string&, const std::string&, const std::string&) { return ""; }
std::string PresignQuery(const SigningRequest&, const Credentials&, const std::string&, const std::string&, std::chrono::seconds, const std::string&) { return ""; }
}  // namespace tarnix::s3
