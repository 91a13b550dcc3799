#include "testsupport/s3_server.h"
#include "testsupport/s3_server_script.h"
namespace tarnix::testsupport {
S3Server::S3Server(std::string, std::string, std::string, std::vector<S3Object>, int port) : port_(port) {}
S3Server::~S3Server() = default;
std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
}  // namespace tarnix::testsupport
