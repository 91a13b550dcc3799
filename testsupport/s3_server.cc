#include "testsupport/s3_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

#include "testsupport/base64.h"
#include "testsupport/http_exchange.h"
#include "testsupport/s3_server_script.h"

namespace tarnix::testsupport {

S3Server::S3Server(std::string access_key, std::string secret_key, std::string region, std::vector<S3Object> objects,
                   int port, S3ServerTiming timing) {
  nlohmann::json config = {
      {"access_key", access_key},    {"secret_key", secret_key},     {"region", region}, {"port", port},
      {"delay_ms", timing.delay_ms}, {"jitter_ms", timing.jitter_ms}};
  config["objects"] = nlohmann::json::array();
  // Bodies travel in Base64: JSON text carries only UTF-8, and an object may hold any bytes (a gzip file).
  for (const auto& o : objects) {
    config["objects"].push_back({{"bucket", o.bucket}, {"key", o.key}, {"body_base64", Base64(o.body)}});
  }
  std::string config_text = config.dump();

  int out[2];
  int in[2];
  if (pipe(out) != 0) throw std::runtime_error("S3Server: pipe failed");
  if (pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("S3Server: pipe failed");
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("S3Server: fork failed");
  if (pid == 0) {
    // The parent may block stop signals for its own use; the server must die on them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers the gap before prctl took effect: had the parent died by then, no death signal would
    // come and the child would outlive it.
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    execlp("python3", "python3", "-c", kS3ServerScript, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the write end: otherwise a child that exits before printing
  // would leave fgets waiting forever instead of seeing end of file.
  close(out[1]);
  close(in[0]);
  pid_ = pid;
  // The configuration (with the secret) goes through a pipe, never the command line.
  size_t written = 0;
  while (written < config_text.size()) {
    ssize_t n = write(in[1], config_text.data() + written, config_text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Gives the child end of file right after the last byte of the configuration.
  close(in[1]);
  FILE* f = fdopen(out[0], "r");
  char line[64] = {0};
  bool ok = f != nullptr && fgets(line, sizeof line, f) != nullptr && sscanf(line, "PORT %d", &port_) == 1;
  if (f != nullptr)
    fclose(f);
  else
    close(out[0]);
  // A throwing constructor never reaches the destructor, so the child has to be stopped and reaped
  // here.
  if (!ok) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("S3Server: the server did not start (are python3 and python3-botocore installed?)");
  }
}

S3Server::~S3Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

int S3Server::Connections() const {
  HttpAnswer answer = HttpExchange("GET", endpoint() + "/__stats", "", "", 10);
  if (answer.status != 200) return -1;
  nlohmann::json stats = answer.json();
  if (!stats.is_object() || !stats.contains("connections") || !stats["connections"].is_number_integer()) return -1;
  return stats["connections"].get<int>();
}

}  // namespace tarnix::testsupport
