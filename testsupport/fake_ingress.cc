/*
 * Serves a Kubernetes-style API for many clusters over loopback HTTP, with a ResourceStore behind
 * it. Accept starts one worker thread per connection; Serve reads requests in a loop and passes
 * them to Handle, which looks first at injected answers, then at held or failing discovery, and
 * then goes to Discovery, a create, a get or List. Tests steer this through sets and lists guarded
 * by Impl::mu, and one condition variable carries both the release of held requests and the news
 * that a request is held. Shutdown has a strict order: the flag, the waiters, the acceptor and its
 * thread, then the open connections and their workers.
 */
#include "testsupport/fake_ingress.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <list>
#include <optional>
#include <set>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "pkg/kube/labels.h"
#include "testsupport/label_selector.h"

namespace tarnix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kPrefix = "/apis/scrivo.vorlan.io/v1alpha1";
// List sets this annotation on objects of an all-clusters list, so the caller can tell which
// cluster an item came from.
constexpr char kClusterAnnotation[] = "shadow.fleetscope.io/cluster-name";

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape without two hex digits after it is copied as it stands, so "%zz" stays "%zz".
// plus_is_space is for query strings; in a path a plus sign is an ordinary character.
std::string Decode(std::string_view in, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && FromHex(in[i + 1]) >= 0 && FromHex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(in[i + 1]) * 16 + FromHex(in[i + 2])));
      i += 2;
    } else if (plus_is_space && in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Splits before decoding, so "a%2Fb" stays one segment with the value "a/b". Empty segments are
// dropped: "//api/v1/" gives {"api", "v1"}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(Decode(path.substr(start, end - start), false));
    start = end;
  }
  return out;
}

// A key without "=" gets an empty value, and when a key is repeated the last value wins.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out[Decode(pair, true)] = "";
    } else {
      out[Decode(pair.substr(0, eq), true)] = Decode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

// Serve looks at streamed first, then text, then body; a null body is sent as an empty one.
struct Answer {
  int status = 200;
  json body;
  std::optional<std::string> text;  // sent as is in place of body
  std::size_t streamed = 0;         // above 0: a streamed body of that many bytes, in place of both
};

// Sends a 200 answer whose JSON body of `bytes` bytes (a list with a long padding field) is made and
// sent chunked piece by piece; false when the client stopped reading.
bool SendStreamed(tcp::socket& socket, std::size_t bytes) {
  constexpr std::size_t kPiece = 64 << 10;
  const std::string head = "{\"kind\":\"List\",\"apiVersion\":\"v1\",\"metadata\":{},\"items\":[],\"padding\":\"";
  const std::string tail = "\"}";
  // One block is sent over and over, so the size of the answer does not show in memory use.
  const std::string filler(kPiece, 'x');
  boost::system::error_code ec;
  // Writes one HTTP chunk: the size in hex, CRLF, the data, CRLF. A full piece of 65536 bytes
  // starts with "10000". Data must not be empty, because a chunk of size 0 ends the body.
  auto send = [&](std::string_view data) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> pieces{asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
    asio::write(socket, pieces, ec);
    return !ec;
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(socket, asio::buffer(header), ec);
  if (ec) return false;
  // The padding fills what head and tail leave, so the body comes to exactly `bytes`; a smaller
  // request still gets head and tail, which keeps the JSON whole. With 100000 left, the loop sends
  // 65536 and then 34464.
  std::size_t left = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  if (!send(head)) return false;
  while (left > 0) {
    const std::size_t n = std::min(left, kPiece);
    if (!send(std::string_view(filler).substr(0, n))) return false;
    left -= n;
  }
  if (!send(tail)) return false;
  asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
  return !ec;
}

Answer StatusAnswer(int code, const std::string& reason, const std::string& message) {
  return Answer{code, json{{"kind", "Status"},
                           {"apiVersion", "v1"},
                           {"metadata", json::object()},
                           {"status", "Failure"},
                           {"message", message},
                           {"reason", reason},
                           {"code", code}}};
}

// ALREADY_EXISTS and ABORTED both become 409, so a client has to tell them apart by the reason.
// Codes not listed become 500.
Answer FromGrpc(const grpc::Status& st) {
  switch (st.error_code()) {
    case grpc::StatusCode::NOT_FOUND: return StatusAnswer(404, "NotFound", st.error_message());
    case grpc::StatusCode::ALREADY_EXISTS: return StatusAnswer(409, "AlreadyExists", st.error_message());
    case grpc::StatusCode::ABORTED: return StatusAnswer(409, "Conflict", st.error_message());
    case grpc::StatusCode::INVALID_ARGUMENT: return StatusAnswer(400, "BadRequest", st.error_message());
    default: return StatusAnswer(500, "InternalError", st.error_message());
  }
}

// The core group has an empty name and no slash: "v1" as against "apps/v1".
std::string ApiVersionOf(const ResourceType& t) { return t.group.empty() ? t.version : t.group + "/" + t.version; }

}  // namespace

struct FakeIngress::Impl {
  // Back pointer used to reach the store; the FakeIngress destructor joins the threads that follow
  // it before the object goes away.
  FakeIngress* owner = nullptr;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  // Shared by two kinds of waiter, requests held in Handle and tests in WaitForHeld, hence
  // notify_all rather than notify_one.
  std::condition_variable cv;
  std::set<std::string> failing ABSL_GUARDED_BY(mu);
  std::set<std::string> held ABSL_GUARDED_BY(mu);
  // Number of discovery requests blocked right now, by cluster; it goes down again as they are
  // released.
  std::map<std::string, int> waiting ABSL_GUARDED_BY(mu);
  // Filled by position in the Inject methods, so the order of the fields matters. An empty cluster
  // matches requests that name no cluster.
  struct Injected {
    std::string cluster, prefix, message;
    int status;
    bool raw = false;          // message is the whole body
    std::size_t streamed = 0;  // above 0: a streamed body of that many bytes
  };
  std::vector<Injected> injected ABSL_GUARDED_BY(mu);
  std::vector<IngressRequest> requests ABSL_GUARDED_BY(mu);
  std::set<int> open_fds ABSL_GUARDED_BY(mu);
  std::atomic<int> accepted{0};  // connections accepted so far
  std::atomic<bool> chunked{false};
  std::atomic<int> streams_open{0};
  std::atomic<int> streams_ended{0};
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers ABSL_GUARDED_BY(mu);

  void Accept() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) break;
      std::lock_guard<std::mutex> lock(mu);
      // Finished workers are reaped whenever a connection arrives, so threads do not pile up.
      // Joining under mu cannot deadlock: a worker sets done after its last use of mu.
      for (auto it = workers.begin(); it != workers.end();) {
        if (*it->done) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      accepted.fetch_add(1);
      int fd = socket.native_handle();
      // Inserted before the worker starts, and under mu, so the worker's erase cannot come first.
      open_fds.insert(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(Worker{std::thread([this, s = std::move(socket), done, fd]() mutable {
                                 Serve(s);
                                 {
                                   std::lock_guard<std::mutex> l(mu);
                                   open_fds.erase(fd);
                                 }
                                 // Closed once out of open_fds: a connection accepted next may
                                 // get the same number, and must stay in the set.
                                 boost::system::error_code ignored;
                                 s.close(ignored);
                                 *done = true;
                               }),
                               done});
    }
  }

  // Handles requests one after another on a kept-alive connection until the client closes, an
  // error occurs or the server stops. The buffer lives outside the loop because a read may take in
  // bytes of the next request.
  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!stopping) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      Answer answer = Handle(req);
      if (answer.streamed > 0) {
        // The open count drops before the ended count rises, so a test that sees a stream as ended
        // no longer finds it in StreamsOpen().
        streams_open.fetch_add(1);
        const bool sent = SendStreamed(socket, answer.streamed);
        streams_open.fetch_sub(1);
        streams_ended.fetch_add(1);
        if (!sent || !req.keep_alive()) break;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = answer.text ? *answer.text : answer.body.is_null() ? "" : answer.body.dump();
      res.prepare_payload();
      // Has to follow prepare_payload, which sets a Content-Length; chunked(true) replaces that
      // with a chunked Transfer-Encoding.
      if (chunked) res.chunked(true);
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // True for /api, /api/<version>, /apis and /apis/<group>/<version>. /apis/<group> alone has two
  // segments and is not served, so Handle answers it with 404.
  bool IsDiscovery(const std::vector<std::string>& seg) {
    if (seg.empty()) return false;
    if (seg[0] == "api") return seg.size() <= 2;
    if (seg[0] == "apis") return seg.size() == 1 || seg.size() == 3;
    return false;
  }

  Answer Handle(const http::request<http::string_body>& req) {
    std::string target(req.target());
    size_t q = target.find('?');
    std::string raw_path = target.substr(0, q);
    auto query = ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
    // Compared with the path as sent, before decoding. Requests outside the prefix get their 404
    // here and are not recorded.
    if (raw_path.rfind(kPrefix, 0) != 0)
      return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    std::string_view rest = std::string_view(raw_path).substr(kPrefix.size());
    std::string cluster;
    bool all = true;
    // With "/clusters/east/api/v1/pods" after the prefix, cluster becomes "east" and rest
    // "/api/v1/pods". Without "/clusters/" the request spans all clusters and cluster stays empty.
    if (rest.rfind("/clusters/", 0) == 0) {
      rest.remove_prefix(std::string_view("/clusters/").size());
      size_t slash = rest.find('/');
      cluster = Decode(rest.substr(0, slash), false);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      all = false;
    }
    std::vector<std::string> seg = SplitPath(rest);
    std::string api_path;
    // Rebuilt from the decoded segments, so recorded paths and injected prefixes are compared
    // without escapes or doubled slashes.
    for (const auto& s : seg) api_path += "/" + s;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Recorded before a hold or an injected answer takes effect, so tests see those requests as
      // well.
      requests.push_back(IngressRequest{std::string(req.method_string()), target, cluster, api_path});
      for (const auto& inj : injected) {
        // The first match in order of injection wins. The prefix is compared as text, not by
        // segment: "/api" also matches "/apis/apps/v1".
        if (inj.cluster == cluster && api_path.rfind(inj.prefix, 0) == 0) {
          if (inj.streamed > 0) return Answer{200, nullptr, std::nullopt, inj.streamed};
          if (inj.raw) return Answer{inj.status, nullptr, inj.message};
          return StatusAnswer(inj.status, inj.status == 404 ? "NotFound" : "", inj.message);
        }
      }
      if (IsDiscovery(seg)) {
        if (held.count(cluster)) {
          ++waiting[cluster];
          cv.notify_all();
          // The wait gives up mu, so other connections go on being served. Stopping ends it too,
          // or the destructor would wait forever for this worker.
          cv.wait(lock, [&] { return stopping || !held.count(cluster); });
          --waiting[cluster];
        }
        // Looked at after the hold, so a test can hold a request, call FailDiscovery and then
        // release it into the failure.
        if (failing.count(cluster)) {
          return StatusAnswer(503, "ServiceUnavailable", "the server is currently unable to handle the request");
        }
      }
    }
    // mu is released by now, so the store calls from here on do not block the test controls.
    if (!all && !owner->store_->HasCluster(cluster)) {
      return StatusAnswer(404, "NotFound", "cluster \"" + cluster + "\" not found");
    }
    if (IsDiscovery(seg)) return Discovery(seg);

    // Resource paths: /api/v1/... or /apis/<group>/<version>/...
    ResourceType type;
    size_t i;
    std::string group, version;
    // The minimum sizes guarantee that seg[i] below exists: three segments with i = 2, or four
    // with i = 3.
    if (seg.size() >= 3 && seg[0] == "api") {
      version = seg[1];
      i = 2;
    } else if (seg.size() >= 4 && seg[0] == "apis") {
      group = seg[1];
      version = seg[2];
      i = 3;
    } else {
      return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    }
    std::string ns, resource, name;
    // Three remaining segments are needed for a namespaced path. "namespaces/default/pods" is a
    // list of pods in default, while "namespaces/default" has two and reads the namespace itself
    // as an object. Longer paths, such as subresources, get 404.
    if (seg[i] == "namespaces" && seg.size() - i >= 3) {
      ns = seg[i + 1];
      resource = seg[i + 2];
      if (seg.size() - i >= 4) name = seg[i + 3];
      if (seg.size() - i > 4) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    } else {
      resource = seg[i];
      if (seg.size() - i >= 2) name = seg[i + 1];
      if (seg.size() - i > 2) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    }
    auto found = owner->store_->FindType(group, version, resource);
    if (!found) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    type = *found;

    if (req.method() == http::verb::post) {
      // A create needs one definite cluster, and takes the object's name from the body rather than
      // the path.
      if (all || !name.empty())
        return StatusAnswer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
      // Parsing with exceptions off reports bad JSON as a discarded value, which the next check
      // turns into a 400.
      json obj = json::parse(req.body(), nullptr, false);
      if (obj.is_discarded() || !obj.is_object())
        return StatusAnswer(400, "BadRequest", "the body is not a JSON object");
      auto created = owner->store_->Create(cluster, type, ns, std::move(obj));
      if (!created.ok()) return FromGrpc(created.status());
      return Answer{201, *created};
    }
    if (req.method() != http::verb::get) {
      return StatusAnswer(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    }
    std::vector<std::string> clusters;
    if (all) {
      for (const auto& c : owner->store_->Clusters()) clusters.push_back(c.name);
    } else {
      clusters.push_back(cluster);
    }
    if (!name.empty()) {
      // A single object cannot be read across clusters, since the same name may exist in several
      // of them.
      if (all) return StatusAnswer(404, "NotFound", ResourceStore::NotFoundText(type, name));
      auto obj = owner->store_->Get(cluster, type, ns, name);
      if (!obj.ok()) return FromGrpc(obj.status());
      return Answer{200, *obj};
    }
    return List(type, clusters, all, ns, query);
  }

  // Works in a fixed order: collect from the clusters, filter, sort, then cut out the page.
  // Offsets therefore count filtered and sorted items.
  Answer List(const ResourceType& type, const std::vector<std::string>& clusters, bool all, const std::string& ns,
              const std::map<std::string, std::string>& query) {
    auto get = [&](const char* key) {
      auto it = query.find(key);
      return it == query.end() ? std::string() : it->second;
    };
    auto selector = Selector::Parse(get("labelSelector"));
    if (!selector.ok())
      return StatusAnswer(400, "BadRequest", "unable to parse requirement: " + selector.status().error_message());
    // These three selector keys are instructions for the query: the sort fields, the fuzzy name
    // terms and whether to report the remaining count.
    std::vector<std::string> orderby = selector->Take("search.fleetscope.io/orderby");
    std::vector<std::string> fuzzy = selector->Take("internalstorage.fleetscope.io/fuzzy-name");
    std::vector<std::string> remaining = selector->Take("search.fleetscope.io/with-remaining-count");
    std::string rest;
    // Requirements are turned back into selector text one by one and joined with commas, which is
    // the form FilterObjects is given.
    for (const auto& r : selector->requirements()) {
      kube::LabelSelector one;
      if (r.operator_ == "=" || r.operator_ == "==") {
        one.matchLabels[r.key] = r.values.empty() ? "" : r.values[0];
      } else {
        std::string op = r.operator_ == "in"       ? "In"
                         : r.operator_ == "notin"  ? "NotIn"
                         : r.operator_ == "exists" ? "Exists"
                         : r.operator_ == "!"      ? "DoesNotExist"
                                                   : "";
        if (op.empty()) {  // "!=": keep it as text
          rest += (rest.empty() ? "" : ",") + r.key + "!=" + (r.values.empty() ? "" : r.values[0]);
          continue;
        }
        one.matchExpressions.push_back({r.key, op, r.values});
      }
      auto text = kube::SelectorText(one);
      if (!text.ok()) return StatusAnswer(400, "BadRequest", text.status().error_message());
      rest += (rest.empty() ? "" : ",") + *text;
    }
    std::vector<json> items;
    for (const auto& c : clusters) {
      auto listed = owner->store_->List(c, type, ns);
      if (!listed.ok()) return FromGrpc(listed.status());
      for (auto& obj : *listed) {
        if (all) obj["metadata"]["annotations"][kClusterAnnotation] = c;
        items.push_back(std::move(obj));
      }
    }
    auto filtered = FilterObjects(std::move(items), rest, get("fieldSelector"), fuzzy);
    if (!filtered.ok()) return StatusAnswer(400, "BadRequest", filtered.status().error_message());
    // Sorts by the last field first, so that the first field has the final say; this relies on
    // SortObjects keeping equal objects in order.
    for (auto it = orderby.rbegin(); it != orderby.rend(); ++it) {
      std::string field = *it;
      // "name_desc" sorts by "name" descending. The length must exceed 5, so a bare "_desc" counts
      // as a field name.
      bool desc = field.size() > 5 && field.compare(field.size() - 5, 5, "_desc") == 0;
      if (desc) field.resize(field.size() - 5);
      SortObjects(*filtered, field, desc);
    }
    int64_t offset = 0;
    // The token is a plain decimal offset, and the list is rebuilt for each request, so objects
    // added or removed between pages shift the later ones. "12x" and negative numbers are refused;
    // an offset past the end gives an empty page.
    if (std::string c = get("continue"); !c.empty()) {
      try {
        size_t used = 0;
        offset = std::stoll(c, &used);
        if (used != c.size() || offset < 0) throw std::invalid_argument(c);
      } catch (const std::exception&) {
        return StatusAnswer(400, "BadRequest", "invalid continue token \"" + c + "\"");
      }
    }
    int64_t limit = 0;
    if (std::string l = get("limit"); !l.empty()) {
      try {
        limit = std::stoll(l);
      } catch (const std::exception&) {
        return StatusAnswer(400, "BadRequest", "invalid limit \"" + l + "\"");
      }
    }
    int64_t n = static_cast<int64_t>(filtered->size());
    int64_t begin = std::min(offset, n);
    // With 5 items, offset 2 and limit 2, begin is 2 and end 4: the token is "4" and one item
    // remains. The next page starts at 4, where limit 2 is not below the 1 left, so it runs to the
    // end without a token. A limit of 0 or less means no limit.
    int64_t end = limit > 0 && limit < n - begin ? begin + limit : n;  // begin + limit may overflow
    json list_items = json::array();
    for (int64_t k = begin; k < end; ++k) list_items.push_back(std::move((*filtered)[static_cast<size_t>(k)]));
    json meta = {{"resourceVersion", "1"}};
    if (end < n) meta["continue"] = std::to_string(end);
    // Reported on request only, and then also on the last page, where it is 0.
    if (std::find(remaining.begin(), remaining.end(), "true") != remaining.end()) meta["remainingItemCount"] = n - end;
    return Answer{200, json{{"apiVersion", ApiVersionOf(type)},
                            {"kind", type.kind + "List"},
                            {"metadata", meta},
                            {"items", list_items}}};
  }

  Answer Discovery(const std::vector<std::string>& seg) {
    auto types = owner->store_->Types();
    // An empty result means that no stored type has this group and version, which the callers turn
    // into a 404.
    auto resource_list = [&](const std::string& group, const std::string& version) {
      json resources = json::array();
      for (const auto& t : types) {
        if (t.group != group || t.version != version) continue;
        // The verbs are a fixed list and not a guide to Handle, which serves GET and POST.
        resources.push_back({{"name", t.resource},
                             {"singularName", ""},
                             {"namespaced", t.namespaced},
                             {"kind", t.kind},
                             {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}}});
      }
      return resources;
    };
    if (seg[0] == "api" && seg.size() == 1) return Answer{200, json{{"kind", "APIVersions"}, {"versions", {"v1"}}}};
    if (seg[0] == "api") {
      auto resources = resource_list("", seg[1]);
      if (resources.empty()) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
      return Answer{200, json{{"kind", "APIResourceList"}, {"groupVersion", seg[1]}, {"resources", resources}}};
    }
    if (seg.size() == 1) {
      std::map<std::string, std::vector<std::string>> groups;
      for (const auto& t : types) {
        // The core group is listed under /api and has no place among the named groups.
        if (t.group.empty()) continue;
        auto& v = groups[t.group];
        if (std::find(v.begin(), v.end(), t.version) == v.end()) v.push_back(t.version);
      }
      json list = json::array();
      for (const auto& [g, versions] : groups) {
        json vs = json::array();
        for (const auto& v : versions) vs.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
        // The preferred version is the first one the store lists. vs[0] exists because a group
        // enters the map together with a version.
        list.push_back({{"name", g}, {"versions", vs}, {"preferredVersion", vs[0]}});
      }
      return Answer{200, json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}}};
    }
    auto resources = resource_list(seg[1], seg[2]);
    if (resources.empty()) return StatusAnswer(404, "NotFound", "the server could not find the requested resource");
    return Answer{200, json{{"kind", "APIResourceList"},
                            {"apiVersion", "v1"},
                            {"groupVersion", seg[1] + "/" + seg[2]},
                            {"resources", resources}}};
  }
};

FakeIngress::FakeIngress(std::shared_ptr<ResourceStore> store, int port)
    : store_(std::move(store)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  // Lets a test start a new server on the same port while connections of an earlier one are still
  // in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket because port 0 asks the kernel to choose. The socket is already
  // listening, so clients can connect before the thread runs.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->Accept(); });
}

FakeIngress::~FakeIngress() {
  impl_->stopping = true;
  {
    // Taking mu closes the gap between a waiter's check of stopping and its going to sleep;
    // without it the wake-up could be lost.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->cv.notify_all();
  }
  boost::system::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  // Joined before the connections are looked at, so no new descriptor or worker can appear after
  // this.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Wakes workers blocked in a read. A descriptor in the set is not closed yet, so the number
    // still belongs to its connection.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without mu, because a worker takes mu on its way out to remove its descriptor.
  for (auto& w : workers) w.thread.join();
}

std::string FakeIngress::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeIngress::FailDiscovery(const std::string& cluster, bool fail) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (fail) {
    impl_->failing.insert(cluster);
  } else {
    impl_->failing.erase(cluster);
  }
}

// Affects discovery requests that arrive from now on; they block until ReleaseDiscovery or
// shutdown.
void FakeIngress::HoldDiscovery(const std::string& cluster) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->held.insert(cluster);
}

void FakeIngress::ReleaseDiscovery(const std::string& cluster) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->held.erase(cluster);
  impl_->cv.notify_all();
}

// Returns once at least n discovery requests are blocked at the same time. There is no timeout,
// and released requests no longer count, so call it between HoldDiscovery and ReleaseDiscovery.
void FakeIngress::WaitForHeld(const std::string& cluster, int n) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->waiting[cluster] >= n; });
}

void FakeIngress::InjectError(const std::string& cluster, const std::string& api_prefix, int http_status,
                              const std::string& message) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->injected.push_back({cluster, api_prefix, message, http_status});
}

// The body goes out unchanged, valid JSON or not, still labelled application/json.
void FakeIngress::InjectAnswer(const std::string& cluster, const std::string& api_prefix, int http_status,
                               const std::string& body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->injected.push_back({cluster, api_prefix, body, http_status, true});
}

// bytes must be above 0, since Handle takes 0 to mean that nothing is streamed.
void FakeIngress::InjectStreamedAnswer(const std::string& cluster, const std::string& api_prefix, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->injected.push_back({cluster, api_prefix, "", 200, false, bytes});
}

int FakeIngress::StreamsOpen() const { return impl_->streams_open.load(); }

int FakeIngress::StreamsEnded() const { return impl_->streams_ended.load(); }

void FakeIngress::ClearErrors() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->injected.clear();
}

// Applies to answers written from now on, on open connections too. Streamed answers are chunked
// either way.
void FakeIngress::SetChunked(bool chunked) { impl_->chunked = chunked; }

std::vector<IngressRequest> FakeIngress::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// Counts requests for exactly /api, so the further requests of one discovery round do not add to
// it. Held and failed ones count, and ClearRequests resets the number.
int FakeIngress::DiscoveryCount(const std::string& cluster) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->requests) {
    if (r.cluster == cluster && r.api_path == "/api") ++n;
  }
  return n;
}

void FakeIngress::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

int FakeIngress::Accepted() const { return impl_->accepted.load(); }

// A connection leaves this count when its worker has finished with it, slightly after the client
// closes, so tests should poll for the value they expect.
int FakeIngress::Open() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->open_fds.size());
}

}  // namespace tarnix::testsupport
