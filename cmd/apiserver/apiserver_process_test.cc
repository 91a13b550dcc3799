// Process-level tests of tarnix-apiserver: the built binary is started on a free port of
// 127.0.0.1 (vorlan pointed at an unused loopback port) and spoken to over real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/loopback.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
namespace api = ::tarnix::io::api;

using ::tarnix::testsupport::ConnectLoopback;
using ::tarnix::testsupport::FreeLoopbackPort;

// A file that does not exist yet reads as an empty string, the same as an empty one, so Stderr()
// and Stdout() can be asked at any point after Start().
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Header names are kept in the spelling the server sent and looked up case-sensitively; when a
// field is repeated, the last value stays.
struct HttpResult {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One HTTP/1.1 request on a new connection; status 0 when the connection failed.
HttpResult Http(int port, http::verb method, const std::string& target, std::map<std::string, std::string> headers = {},
                std::string body = "") {
  HttpResult out;
  try {
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // Runs after Host is set, so a caller can replace Host through headers.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 64 MiB. It replaces Beast's smaller default limit, beyond which a long response
    // would throw and show up as status 0.
    parser.body_limit(64 << 20);
    http::read(sock, buf, parser);
    auto res = parser.release();
    out.status = res.result_int();
    out.body = res.body();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  } catch (const std::exception&) {
    // Connect, write and parse errors all end here, so callers can poll a server that is not
    // listening yet without handling exceptions.
    out.status = 0;
  }
  return out;
}

// A started tarnix-apiserver; killed when the test ends.
class Server {
 public:
  // The directory name joins the test's pid and a counter, for example
  // tarnix-apiserver-test-4242-0 and then -1, so that parallel test processes and several servers
  // in one test stay apart. Leftovers under the same name are removed first. No process is started
  // here, which lets a test put files in dir() before Start().
  Server()
      : dir_(fs::temp_directory_path() /
             ("tarnix-apiserver-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Server() {
    // The guard matters: kill() with -1 would signal every process the user may signal. pid_ is -1
    // before Start() and again after Wait().
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaps the child before the directory goes, so it is no longer writing there during the
      // removal.
      Wait();
    }
    fs::remove_all(dir_);
  }

  const fs::path& dir() const { return dir_; }
  // Set by StartServing() only; it stays 0 for tests that call Start() directly and pick their own
  // port.
  int port() const { return port_; }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }

  // Starts the binary in dir() with args (and env additions); does not wait.
  void Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // From here the child runs a copy of the test process. It must leave through execv or _exit; a
    // return would go on running tests and destroy its copy of this object, removing the directory
    // the parent still uses.
    pid_ = fork();
    if (pid_ == 0) {
      // The working directory is what the server's relative paths are resolved against, so files
      // written to dir() by a test, such as tarnix.json or api/assets, are found there.
      if (chdir(dir_.c_str()) != 0) _exit(120);
      int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The descriptors survive execv, so the server's output lands in the two files that Stdout()
      // and Stderr() read.
      dup2(out, 1);
      dup2(err, 2);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      // execv does not search PATH and runs after chdir, so a relative path in this macro would be
      // looked up under dir_. The string and args must live until execv, because argv only points
      // into them.
      std::string bin = TARNIX_APISERVER_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and stream buffers inherited
      // from the test process; Wait() then reports 127.
      _exit(127);
    }
  }

  // Starts the server on a free port with vorlan at a loopback port that refuses connections and
  // waits until /healthz answers.
  void StartServing(std::vector<std::string> extra = {}) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> args = {"--insecure-port", std::to_string(port_), "--vorlan-server",
                                     "127.0.0.1:" + std::to_string(no_vorlan_.port())};
    // Extra arguments come last, so they can override the defaults above: a repeated flag takes
    // its last value.
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
    // A failed ASSERT in WaitServing() returns from that function only. A test that must not go on
    // afterwards has to check HasFatalFailure() itself.
    WaitServing(port_);
  }

  // Waits until /healthz answers on port, failing when the process ends first or does not answer
  // within a minute (a start-up takes a fraction of a second, several on a loaded machine).
  void WaitServing(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A refused connection gives status 0, which counts as not ready, the same as any other status
    // than 200.
    while (Http(port, http::verb::get, "/healthz").status != 200) {
      // Checked in each round so that a server which exits during start-up is reported at once
      // with its stderr, not after the full minute.
      ASSERT_TRUE(Running()) << "server ended early: " << Stderr();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "server did not come up: " << Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // Waits for the process to end; returns its exit status (or -signal).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid may be reused once the child is reaped; -1 keeps the destructor from signalling it.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
  }

  // Valid between Start() and Wait() only, since pid_ is -1 outside that span and kill() would
  // then address far more than one process.
  void Signal(int sig) { ::kill(pid_, sig); }
  bool Running() {
    int status;
    // With WNOHANG, waitpid returns 0 while the child is alive. For an ended child it also
    // collects the exit status, so a test that wants that status calls Wait() first.
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  static inline int counter_ = 0;
  ::tarnix::testsupport::RefusingPort no_vorlan_;
  fs::path dir_;
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  int port_ = 0;
};

// The channel connects on its first call, not here, so an unreachable port shows up in the status
// of the call.
std::shared_ptr<grpc::Channel> Channel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

// Each entry becomes one authorization metadata value: {} sends none at all, while {""} sends one
// that is empty. Only the status is returned.
grpc::Status ListBackups(int port, std::vector<std::string> authorization) {
  auto stub = api::v1alpha1::Backup::NewStub(Channel(port));
  grpc::ClientContext ctx;
  // Bounds the call, so a server that never answers yields DEADLINE_EXCEEDED and does not hang the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  for (const auto& a : authorization) ctx.AddMetadata("authorization", a);
  api::velero::v1alpha1::ListBackupsRequest req;
  req.set_cluster("c1");
  api::velero::v1alpha1::ListBackupsResponse res;
  return stub->ListBackups(&ctx, req, &res);
}

TEST(ApiServerProcess, GrpcAndHttpShareThePort) {
  Server s;
  s.StartServing();
  // An HTTP keep-alive connection stays open while gRPC calls go through the same port.
  boost::asio::io_context ioc;
  tcp::socket held(ioc);
  held.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())));
  http::request<http::string_body> req{http::verb::get, "/healthz", 11};
  req.set(http::field::host, "x");
  // The answer is left unread until the gRPC calls below are done, which keeps this connection
  // open in the middle of an exchange.
  http::write(held, req);

  grpc::Status no_auth = ListBackups(s.port(), {});
  EXPECT_EQ(no_auth.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(no_auth.error_message(), "unauthorized request");
  EXPECT_EQ(ListBackups(s.port(), {""}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // With a token the call passes the identity check and reaches its handler (which cannot reach
  // vorlan here, or is not implemented yet).
  grpc::Status with_auth = ListBackups(s.port(), {"Bearer t"});
  EXPECT_NE(with_auth.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Rules out a call that got past the identity check and then hung until the 20 second deadline.
  EXPECT_NE(with_auth.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // Shared by both reads on this connection, because a read may leave bytes of the next response
  // in it.
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(held, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "ok");
  // The held connection still serves a second request.
  http::write(held, req);
  // A new message object, so that the second body cannot be left over from the first read.
  http::response<http::string_body> again;
  http::read(held, buf, again);
  EXPECT_EQ(again.body(), "ok");
}

TEST(ApiServerProcess, PrefaceSentInPiecesStillReachesGrpc) {
  Server s;
  s.StartServing();
  int fd = ConnectLoopback(s.port());
  ASSERT_GE(fd, 0);
  // The preface is 24 bytes, sent as 1, 10 and 13. After the first piece the server has seen only
  // "P", which also begins POST and PUT; after the second it has "PRI * HTTP/". It has to keep
  // waiting and then hand every byte on to gRPC.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The explicit length is needed because the frame header contains zero bytes: three of length,
  // one of type, one of flags and four of stream id.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // empty SETTINGS frame
  ASSERT_EQ(send(fd, preface.data(), 1, 0), 1);
  // The pauses make it likely that the server reads the pieces separately.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(send(fd, preface.data() + 1, 10, 0), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string rest = preface.substr(11) + settings;
  ASSERT_EQ(send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  // The gRPC server answers with its own SETTINGS frame (type 4).
  unsigned char head[9];
  // Waits for a whole 9-byte frame header, as a plain recv could return fewer bytes.
  ASSERT_EQ(recv(fd, head, sizeof(head), MSG_WAITALL), 9);
  // Byte 3 is the frame type, after the 3-byte length.
  EXPECT_EQ(head[3], 4);
  ::close(fd);
}

TEST(ApiServerProcess, UnmatchedFirstBytesAreClosedWithoutAnswer) {
  Server s;
  s.StartServing();
  for (const char* first : {"PATCH /apis/x HTTP/1.1\r\nHost: x\r\n\r\n", "\x16\x03\x01\x00\x10hello"}) {
    int fd = ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(send(fd, first, strlen(first), 0), 0);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // 0 is an orderly close and -1 a reset; either one means that nothing was answered.
    EXPECT_LE(n, 0) << "got an answer to " << first;
    ::close(fd);
  }
  // The server goes on serving.
  EXPECT_EQ(Http(s.port(), http::verb::get, "/healthz").status, 200u);
}

TEST(ApiServerProcess, HttpRoutes) {
  Server s;
  s.StartServing();
  // Created after the server is up, so the 200 expected for the swagger file also shows that the
  // directory is read per request and not loaded at start-up.
  fs::create_directories(s.dir() / "api/assets/swagger/v1alpha1");
  std::ofstream(s.dir() / "api/assets/swagger/v1alpha1/tarnix.swagger.json") << R"({"swagger":"2.0"})";
  std::ofstream(s.dir() / "api/assets/secret.txt") << "outside";
  fs::create_symlink("../secret.txt", s.dir() / "api/assets/swagger/v1alpha1/link.txt");
  struct Case {
    http::verb method;
    const char* target;
    std::map<std::string, std::string> headers;
    unsigned status;
    const char* body;  // substring; for 301 the Location
  } cases[] = {
      {http::verb::get, "/healthz", {}, 200, "ok"},
      {http::verb::get, "/readyz", {}, 200, "ok"},
      {http::verb::post, "/healthz", {}, 405, ""},
      {http::verb::delete_, "/readyz", {}, 405, ""},
      {http::verb::get, "/nowhere", {}, 404, "404 page not found"},
      {http::verb::get, "/debug/pprof/", {}, 404, "404 page not found"},
      {http::verb::get, "/apis/tarnix.io/v1alpha1/clusters/c1/backups", {}, 401, "\"unauthorized request\""},
      {http::verb::get, "/apis/tarnix.io/v1alpha1/clusters/c1/backups", {{"Authorization", ""}}, 401, "\"code\":16"},
      {http::verb::get,
       "/apis//tarnix.io/v1alpha1/clusters/c1/backups?page=2",
       {},
       301,
       "/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=2"},
      {http::verb::get, "/swagger/tarnix.swagger.json", {}, 200, "\"swagger\":\"2.0\""},
      {http::verb::get, "/swagger/missing.json", {}, 404, ""},
      {http::verb::get, "/swagger/..%2fsecret.txt", {}, 404, ""},
      {http::verb::get, "/swagger/%2e%2e/secret.txt", {}, 404, ""},
      {http::verb::get, "/swagger/link.txt", {}, 404, ""},             // a link out of the directory
      {http::verb::get, "/swagger/", {}, 200, "tarnix.swagger.json"},  // listing
  };
  // An empty expected body is a substring of any text, so those rows check the status alone. In
  // the 401 rows, code 16 is gRPC's UNAUTHENTICATED.
  for (const auto& c : cases) {
    HttpResult r = Http(s.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 301) {
      // Compared in full: the doubled slash must be gone and the query string kept.
      EXPECT_EQ(r.headers["Location"], c.body) << c.target;
    } else {
      EXPECT_THAT(r.body, testing::HasSubstr(c.body)) << c.target;
    }
  }
}

TEST(ApiServerProcess, OversizedApiBodyIs413WithoutBeingRead) {
  Server s;
  s.StartServing();
  // 4,194,305 bytes, one more than 4 MiB.
  std::string big(4 * 1024 * 1024 + 1, ' ');
  // The token is there so that the request is refused for its size and not with a 401.
  HttpResult r = Http(s.port(), http::verb::post, "/apis/tarnix.io/v1alpha1/clusters/c1/backups",
                      {{"Authorization", "Bearer t"}}, big);
  EXPECT_EQ(r.status, 413u) << r.body;
  // 8 is gRPC's RESOURCE_EXHAUSTED, carried in the JSON error next to the HTTP status.
  EXPECT_THAT(r.body, testing::HasSubstr("\"code\":8"));
}

TEST(ApiServerProcess, DebugModeServesTheProfilingIndex) {
  Server s;
  // The same path gives 404 in HttpRoutes, where the server runs without this flag.
  s.StartServing({"--debug"});
  HttpResult r = Http(s.port(), http::verb::get, "/debug/pprof/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(r.body, testing::HasSubstr("profile"));
  EXPECT_EQ(Http(s.port(), http::verb::get, "/debug/pprof/heap").status, 200u);
}

// Lists the services through the reflection service (raw protobuf bytes: ServerReflectionRequest
// with list_services "*").
TEST(ApiServerProcess, ReflectionListsTheFiveServices) {
  Server s;
  s.StartServing();
  auto channel = Channel(s.port());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  // The method is named by its path and messages are plain byte buffers, so the test needs no
  // generated reflection stub.
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                            &ctx));
  // 0x3a is field 7 with wire type 2 (7 * 8 + 2 = 58), 0x01 the length, and "*" the one byte of
  // content.
  const std::string request("\x3a\x01*", 3);
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  ASSERT_TRUE(stream->Write(out));
  // Half-closes the stream, which tells the server no more requests follow, so that it can end the
  // call and Finish() can return.
  stream->WritesDone();
  grpc::ByteBuffer in;
  ASSERT_TRUE(stream->Read(&in));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(in.Dump(&slices).ok());
  std::string response;
  // A message may be split over several slices; joining them lets a name that crosses a boundary
  // be found. Protobuf stores strings verbatim, so a substring search in the raw bytes is enough.
  for (auto& sl : slices) response.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  for (const char* name : {"tarnix.io.api.v1alpha1.Schedule", "tarnix.io.api.v1alpha1.Backup",
                           "tarnix.io.api.v1alpha1.Restore", "tarnix.io.api.v1alpha1.BackupStorageLocation",
                           "tarnix.io.api.v1alpha1.Kubernetes", "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_THAT(response, testing::HasSubstr(name));
  }
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(ApiServerProcess, StartUpLogLinesInOrder) {
  Server s;
  s.StartServing();
  std::string log = s.Stderr();
  // The texts must match the server's output byte for byte, its spelling included. The leading "]
  // " is the end of the log header. The path is made canonical because the temporary directory may
  // itself be reached through a symlink.
  const std::string lines[] = {
      "] No configuration file found. Using default configuration\n",
      "] Register gprc interceptors.\n",
      "] Serving swagger files in path: " + fs::canonical(s.dir()).string() + "/api/assets/swagger/v1alpha1.\n",
      "] Installing tarnix apis ...\n",
      "] Building handler chain.\n",
      "] Start listening on :" + std::to_string(s.port()) + ".\n",
      "] Open the swagger-ui from path /swagger/.\n",
  };
  // Each search starts behind the previous match, which enforces the order while allowing other
  // lines in between.
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "in\n" << log;
    // Each line has the levelled logger's header: severity I, MMDD, time, pid.
    size_t bol = log.rfind('\n', found);
    // No newline before the match means it is in the first line, which starts at 0.
    bol = bol == std::string::npos ? 0 : bol + 1;
    EXPECT_EQ(log[bol], 'I');
    at = found + line.size();
  }
}

TEST(ApiServerProcess, FirstSigtermKeepsLivenessAndDropsReadinessSecondEnds) {
  Server s;
  s.StartServing();
  s.Signal(SIGTERM);
  // The signal is handled asynchronously: wait for readiness to flip.
  HttpResult ready;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends on 503 or after 30 seconds; the check below tells the two apart.
  while ((ready = Http(s.port(), http::verb::get, "/readyz")).status != 503 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ready.status, 503u);
  HttpResult live = Http(s.port(), http::verb::get, "/healthz");
  EXPECT_EQ(live.status, 200u);
  EXPECT_EQ(live.body, "ok");
  EXPECT_TRUE(s.Running());
  // API calls over HTTP go through the closed loopback connections and fail.
  HttpResult api =
      Http(s.port(), http::verb::get, "/apis/tarnix.io/v1alpha1/clusters/c1/backups", {{"Authorization", "Bearer t"}});
  EXPECT_THAT(api.body, testing::HasSubstr("closing")) << api.status;
  s.Signal(SIGTERM);
  // The second signal must lead to a regular exit with status 1. A process killed by the signal
  // itself would give -15 here.
  EXPECT_EQ(s.Wait(), 1);
}

TEST(ApiServerProcess, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // A substring of stderr, where the version line is expected too; an empty one matches any
    // output.
    const char* stderr_has;
  } cases[] = {
      {{"--insecure-port", "0", "--secure-port", "0"},
       1,
       "Error: insecure and secure port can not be disabled at the same time\n"},
      {{"--no-such-flag"}, 1, "Error: "},
      {{"--log_dir", "/tmp"}, 1, "Error: "},
      {{"--insecure-port", "eighty"}, 1, "Error: "},
      {{"--insecure-port", "70000"}, 1, "Error: listen tcp: address 70000: invalid port\n"},
      {{"nosuchcommand"}, 1, "Error: "},
      {{"version"}, 0, "version.Info{GitVersion:\""},
      {{"--log-dir", "/tmp", "-v", "2", "version"}, 0, "Platform:\"linux/"},
      {{"-v=2", "--v=3", "version"}, 0, "Platform:\"linux/"},
      {{"-v=two", "version"}, 1, "Error: "},
      {{"--help"}, 0, ""},
      // An empty value is a value: the next argument is not taken for it.
      {{"--vorlan-ingress-server=", "--help"}, 0, ""},
      {{"--vorlan-ingress-server=", "version"}, 0, "version.Info{GitVersion:\""},
  };
  // Every row gets its own Server and so an empty directory without configuration files. Since
  // Wait() has no time limit, a row must be an invocation that ends by itself.
  for (const auto& c : cases) {
    Server s;
    s.Start(c.args);
    EXPECT_EQ(s.Wait(), c.status) << c.args[0];
    EXPECT_THAT(s.Stderr(), testing::HasSubstr(c.stderr_has)) << c.args[0];
  }
}

// A flag given twice takes its last value (a script's own defaults come first, the caller's after),
// and an empty ingress address given as "--vorlan-ingress-server=" does not swallow the next flag.
TEST(ApiServerProcess, LastValueWinsAndEmptyValuesStayEmpty) {
  Server s;
  // Kept in the test because Start() does not set port().
  const int port = FreeLoopbackPort();
  // Waiting on the second port shows that it replaced 8000.
  s.Start({"--insecure-port", "8000", "--vorlan-server", "127.0.0.1:" + std::to_string(FreeLoopbackPort()),
           "--vorlan-ingress-server=", "--insecure-port", std::to_string(port), "--debug", "--debug"});
  s.WaitServing(port);
  // The ASSERTs in WaitServing() do not leave this test by themselves.
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(Http(port, http::verb::get, "/debug/pprof/").status, 200);
}

TEST(ApiServerProcess, PortInUseEndsStartUpWithStatus1) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  // With V6ONLY off the socket covers IPv4 as well, so the port is taken for both families.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  // The port was bound as 0, so the kernel chose one; it is read back here, in network byte order,
  // before the server is pointed at it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Server s;
  s.Start({"--insecure-port", std::to_string(ntohs(a.sin6_port)), "--vorlan-server", "127.0.0.1:1"});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_THAT(s.Stderr(), testing::HasSubstr("Error: listen tcp :" + std::to_string(ntohs(a.sin6_port))));
  ::close(fd);
}

TEST(ApiServerProcess, VersionLineShape) {
  Server s;
  s.Start({"version"});
  ASSERT_EQ(s.Wait(), 0);
  std::string err = s.Stderr();
  size_t at = err.find("version.Info{");
  ASSERT_NE(at, std::string::npos);
  // Runs to the end of stderr, so the single newline counted below also proves that nothing is
  // logged after the version line.
  std::string line = err.substr(at);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  for (const char* field : {"GitVersion:\"", ", GitCommit:\"", ", GitTreeState:\"", ", BuildDate:\"",
                            ", ToolchainVersion:\"", ", Compiler:\"", ", Platform:\"linux/"}) {
    EXPECT_THAT(line, testing::HasSubstr(field));
  }
  EXPECT_EQ(line.substr(line.size() - 3), "\"}\n");
}

TEST(ApiServerProcess, MalformedConfigurationIsFatalForEveryInvocation) {
  for (const char* name : {"tarnix.json", "tarnix.yaml"}) {
    Server s;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts. The JSON is cut off and the YAML value is not a boolean.
    std::ofstream(s.dir() / name) << (std::string(name) == "tarnix.json" ? "{\"debug\": " : "debug: maybe\n");
    s.Start({"version"});
    EXPECT_EQ(s.Wait(), 255) << name;
    std::string err = s.Stderr();
    EXPECT_THAT(err, testing::HasSubstr("] Failed to load configuration from disk, err: ")) << name;
    // Severity F in the very first byte: nothing is logged ahead of the fatal line.
    EXPECT_EQ(err[0], 'F') << err;
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("version.Info")));
  }
}

// Raw bytes on one new connection; what comes back until the server closes it (at most 10 s).
std::string Exchange(int port, const std::string& request) {
  return tarnix::testsupport::ExchangeOnNewConnection(port, request, std::chrono::seconds(10));
}

TEST(ApiServerProcess, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  Server s;
  s.StartServing();
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  // The first value is 7 + 65,536 bytes, just over 64 KiB; LargeBearerTokenIsAcceptedOverGrpc
  // covers 60 KiB over gRPC.
  const Case cases[] = {
      {"authorization_of_64_kib", "Authorization: Bearer " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"any_field_of_200_kib", "X-Big: " + std::string(200 * 1024, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed_field", "No colon here", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(
        s.port(), "GET /apis/tarnix.io/v1alpha1/clusters/c1/backups HTTP/1.1\r\nHost: a\r\n" + c.header + "\r\n\r\n");
    // Only the status line is compared. Without a line break in the answer, substr takes all of
    // it, so an empty answer fails too.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.want) << c.name;
    ASSERT_TRUE(s.Running()) << c.name << ": " << s.Stderr();
    EXPECT_EQ(Http(s.port(), http::verb::get, "/healthz").status, 200u) << c.name;
  }
}

TEST(ApiServerProcess, SilentConnectionsAreClosedAfterTheHeaderTimeLimit) {
  Server s;
  s.StartServing({"--header-timeout-seconds", "1", "--idle-timeout-seconds", "2"});
  // One client sends nothing, the other a request line without the blank line that ends the
  // headers; neither ever completes a header.
  for (const std::string& sent : {std::string(), std::string("GET /healthz HTTP/1.1\r\n")}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(s.port(), sent), "") << sent;
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms of slack below the 1 second limit. The upper bound stays under
    // the 10 seconds after which Exchange() gives up, so passing means the server closed the
    // connection.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << sent;
    EXPECT_LT(waited, std::chrono::seconds(8)) << sent;
  }
}

TEST(ApiServerProcess, LargeBearerTokenIsAcceptedOverGrpc) {
  Server s;
  s.StartServing();
  // Vorlan is not there: the call passes the identity check and fails on the way to vorlan, not
  // on the size of its metadata.
  grpc::Status st = ListBackups(s.port(), {"Bearer " + std::string(60 * 1024 - 7, 't')});
  EXPECT_NE(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
}

}  // namespace
