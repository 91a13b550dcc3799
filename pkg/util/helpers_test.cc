/*
 * Exercises the conversion of unstructured JSON into typed records and the lookup of a redirect
 * target over HTTP. The conversion tests supply small record types whose from_json functions the
 * converter finds through the JSON library, then compare results and exact error texts. The
 * redirect tests run the client against a loopback server that takes one connection on its own
 * thread; there the outcome is a plain string, and a failed lookup is expected to give back the
 * URL it was asked about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include <thread>

#include "pkg/util/helper/convert.h"
#include "pkg/util/net/redirect.h"
#include "testsupport/status_matchers.h"

namespace tarnix::util {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;

struct Location {
  std::string name;
  bool is_default = false;
};
// Each contains check comes before operator[], which on a const JSON object must not be given a
// missing key. A missing field falls back to its default, while one of the wrong type makes
// value() throw, which the error tests rely on.
void from_json(const json& j, Location& l) {
  l.name = j.contains("metadata") ? j["metadata"].value("name", "") : "";
  l.is_default = j.contains("spec") ? j["spec"].value("default", false) : false;
}
struct LocationList {
  std::vector<Location> items;
};
// at() throws when "items" is missing, and get throws when it is not an array, so neither passes
// for an empty list.
void from_json(const json& j, LocationList& l) { l.items = j.at("items").get<std::vector<Location>>(); }
// A typed object with a nested record, decoded by its JSON names.
struct Named {
  struct Metadata {
    std::string name;
  } metadata;
};
void from_json(const json& j, Named::Metadata& m) { m.name = j.value("name", ""); }
void from_json(const json& j, Named& n) {
  if (j.contains("metadata")) n.metadata = j.at("metadata").get<Named::Metadata>();
}

TEST(ConvertToTypedObject, Cases) {
  // Covers a field the record lacks ("unknown"), which is ignored, and a null item, which keeps
  // its place as an empty record, hence two locations.
  json list = {{"apiVersion", "velero.io/v1"},
               {"items", {{{"metadata", {{"name", "a"}}}, {"spec", {{"default", true}}}, {"unknown", 1}}, nullptr}}};
  LocationList locations;
  ASSERT_THAT(helper::ConvertToTypedObject(&list, &locations), IsOk());
  ASSERT_EQ(locations.items.size(), 2u);
  EXPECT_TRUE(locations.items[0].is_default);
  EXPECT_EQ(locations.items[1].name, "");

  json object = {{"metadata", {{"name", "ns1"}}}, {"status", {{"phase", "Active"}}}};
  Named ns;
  ASSERT_THAT(helper::ConvertToTypedObject(&object, &ns), IsOk());
  EXPECT_EQ(ns.metadata.name, "ns1");

  EXPECT_THAT(helper::ConvertToTypedObject<Named>(&object, nullptr),
              StatusIs(grpc::StatusCode::UNKNOWN, "convert objects should not be nil"));
  EXPECT_THAT(helper::ConvertToTypedObject(static_cast<const json*>(nullptr), &ns),
              StatusIs(grpc::StatusCode::UNKNOWN, "convert objects should not be nil"));
  json text = "just text";
  EXPECT_THAT(
      helper::ConvertToTypedObject(&text, &ns),
      StatusIs(grpc::StatusCode::UNKNOWN, "convert object must be pointer of unstructured or map[string]interface{}"));
  // With no kind the text falls back to "object", and since the name is a number it cannot be
  // quoted in the text either.
  json wrong = {{"metadata", {{"name", 5}}}};
  EXPECT_THAT(helper::ConvertToTypedObject(&wrong, &ns),
              StatusIs(grpc::StatusCode::UNKNOWN, "cannot read the object: type must be string, but is number"));
}

// A field of the wrong type names the object (the list item at fault, for a list), without the
// JSON library's own tag.
TEST(ConvertToTypedObject, AWrongShapeNamesTheObject) {
  struct Case {
    json input;
    std::string text;
  };
  // In the first case the null keeps index 1, so the failing item is item 2; having no kind of its
  // own, it takes the list's kind less the "List" suffix. In the second the item's own kind wins
  // and the list, lacking one, is called "the list". In the third "items" is no array, so there is
  // no item to blame and the input itself is named.
  const Case cases[] = {
      {{{"kind", "BackupStorageLocationList"},
        {"items",
         {{{"metadata", {{"name", "a"}, {"namespace", "velero"}}}},
          nullptr,
          {{"metadata", {{"name", "b"}, {"namespace", "velero"}}}, {"spec", {{"default", "yes"}}}}}}},
       R"(cannot read the BackupStorageLocation "velero/b" (item 2 of the BackupStorageLocationList): )"
       "type must be boolean, but is string"},
      {{{"items", {{{"kind", "Odd"}, {"metadata", {{"name", "c"}}}, {"spec", {{"default", 1}}}}}}},
       R"(cannot read the Odd "c" (item 0 of the list): type must be boolean, but is number)"},
      {{{"kind", "BackupStorageLocationList"}, {"items", "none"}},
       "cannot read the BackupStorageLocationList: type must be array, but is string"},
  };
  for (const Case& c : cases) {
    LocationList locations;
    grpc::Status status = helper::ConvertToTypedObject(&c.input, &locations);
    EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN, c.text));
    EXPECT_EQ(status.error_message().find("[json.exception"), std::string::npos);
  }
  json named = {{"kind", "Namespace"}, {"metadata", {{"name", 5}}}};
  Named ns;
  EXPECT_THAT(helper::ConvertToTypedObject(&named, &ns),
              StatusIs(grpc::StatusCode::UNKNOWN, "cannot read the Namespace: type must be string, but is number"));
}

// A one-connection HTTP server that answers with a fixed text (or never, when empty).
class OneShotServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
  // so a client may connect before the thread reaches accept.
  explicit OneShotServer(std::string answer) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      char buf[4096];
      size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      // Stored before the answer is written, so a client that has its answer finds the request
      // already recorded. After a failed read n is 0 and the text stays empty.
      request_.assign(buf, n);
      if (!answer.empty()) boost::asio::write(socket_, boost::asio::buffer(answer), ec);
      // Hold the connection until the client gives up or the server ends (a client may keep it).
      socket_.read_some(boost::asio::buffer(buf), ec);
    });
  }
  // The thread uses the members, so it has to be joined before they are destroyed. The connection
  // is shut down rather than closed, which wakes the blocked read while the descriptor stays valid
  // for it.
  ~OneShotServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Ends the wait on a connection the client keeps open.
    if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/minio"; }
  const std::string& request() const { return request_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::thread thread_;
  std::string request_;
};

TEST(GetRedirectURL, Cases) {
  {
    // The Location value is expected exactly as sent: a relative path is not resolved against the
    // server's URL.
    OneShotServer server("HTTP/1.1 302 Found\r\nLocation: /minio/login\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(net::GetRedirectURL(contextutil::Context(), server.url()), "/minio/login");
    EXPECT_NE(server.request().find("User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"), std::string::npos);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(net::GetRedirectURL(contextutil::Context(), server.url()), server.url());
  }
  {
    OneShotServer server("");  // never answers
    // Short limits keep the test from waiting long on a server that stays silent.
    const net::Limits short_limits{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
    EXPECT_EQ(net::GetRedirectURL(contextutil::Context(), server.url(), short_limits), server.url());
  }
  // A text that is no URL, and a port where no listener is expected, both give the input back
  // unchanged.
  EXPECT_EQ(net::GetRedirectURL(contextutil::Context(), "::not a url"), "::not a url");
  EXPECT_EQ(net::GetRedirectURL(contextutil::Context(), "http://127.0.0.1:1/"), "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace tarnix::util
