// S3Server: an S3-compatible object store for tests, on 127.0.0.1 (ephemeral port), that checks
// every request's AWS Signature Version 4 with botocore's own signer (python3-botocore), independent
// of our signer. It serves HEAD and GET of stored objects, path style ("/<bucket>/<key>") and
// virtual-hosted style ("<bucket>.<host>"), signed by header or presigned by query; a wrong signature,
// an unknown access key, a tampered or expired presigned URL get 403.
//
// Started as a child process (python3 with the script testsupport/s3_server.py, which is built into
// the library), stopped in the destructor.
//
// Thread safety: the object is not shared between threads; requests to the server may come from any.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarnix::testsupport {

// How the server answers: every request after delay_ms plus a random 0..jitter_ms.
struct S3ServerTiming {
  int delay_ms = 0;
  int jitter_ms = 0;
};

struct S3Object {
  std::string bucket;
  std::string key;
  std::string body;  // any bytes
};

class S3Server {
 public:
  // Starts the server with one access key, its secret, the region it signs for, and the objects.
  // Throws std::runtime_error when it cannot start (python3 or botocore missing).
  S3Server(std::string access_key, std::string secret_key, std::string region, std::vector<S3Object> objects,
           int port = 0, S3ServerTiming timing = {});
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;
  int port() const { return port_; }
  // TCP connections the server has accepted so far (its own stats request included); -1 when the
  // server cannot be asked.
  int Connections() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnix::testsupport
