/*
 * Checks path cleaning and routing without sockets: requests are built in memory and passed
 * straight to ServeHTTP. Both tests run through tables, and the second shares one small router
 * among its cases.
 */
#include "pkg/apiserver/router.h"

#include <gtest/gtest.h>

namespace tarnix::apiserver {
namespace {

namespace http = boost::beast::http;

TEST(CleanPath, Table) {
  const char* cases[][2] = {
      {"", "/"},
      {"/", "/"},
      {"/apis//tarnix.io", "/apis/tarnix.io"},
      {"/apis/./x/", "/apis/x/"},
      {"/a/b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"//", "/"},
      {"/healthz", "/healthz"},
      {"x/y", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c[0]), c[1]) << c[0];
}

// "/healthz/" gets 404 because cleaning keeps the trailing slash and the exact route then differs.
// "/a/../healthz" is redirected, not served, though its clean form has a route.
TEST(Router, FirstMatchMethodsRedirectAndNotFound) {
  Router::Builder routes;
  routes.HandlePrefix("/apis/", [](const contextutil::Context&, const HttpRequest&, HttpResponse& res,
                                   std::string_view) { res.body() = "apis"; });
  routes.HandleExact(
      "/healthz", {http::verb::get},
      [](const contextutil::Context&, const HttpRequest&, HttpResponse& res, std::string_view) { res.body() = "ok"; });
  // Build takes an rvalue builder, hence the std::move.
  std::shared_ptr<const Router> r = std::move(routes).Build();
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* body_or_location;
  } cases[] = {
      {http::verb::get, "/apis/x?y=1", 200, "apis"},
      {http::verb::post, "/apis/", 200, "apis"},
      {http::verb::get, "/healthz", 200, "ok"},
      {http::verb::post, "/healthz", 405, ""},
      {http::verb::get, "/healthz/", 404, "404 page not found\n"},
      {http::verb::get, "/nothing", 404, "404 page not found\n"},
      {http::verb::get, "/apis//tarnix.io/v1alpha1?page=2", 301, "/apis/tarnix.io/v1alpha1?page=2"},
      {http::verb::get, "/a/../healthz", 301, "/healthz"},
  };
  for (const auto& c : cases) {
    HttpRequest req{c.method, c.target, 11};
    // The response starts as 200, which the handlers above leave alone, so another status comes
    // from the router itself.
    HttpResponse res{http::status::ok, 11};
    r->ServeHTTP(contextutil::Context(), req, res, "");
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    // For a redirect the last column holds the expected Location, otherwise the body.
    if (c.status == 301) {
      EXPECT_EQ(res[http::field::location], c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(res.body(), c.body_or_location) << c.target;
    }
  }
}

}  // namespace
}  // namespace tarnix::apiserver
