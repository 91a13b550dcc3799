/*
 * Runs Classify over a table of opening bytes and the protocol expected for each, with no socket
 * involved. The rows cover complete prefaces and method names, beginnings that could still grow
 * into one, and bytes that can match neither.
 */
#include "pkg/apiserver/cmux.h"

#include <gtest/gtest.h>

namespace tarnix::apiserver {
namespace {

TEST(Classify, FirstBytes) {
  // A method decides once its name is complete, with or without a following space, so "PUT" alone
  // is already HTTP/1.
  struct Case {
    std::string_view bytes;
    Protocol want;
  } cases[] = {
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::kGrpc},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00", Protocol::kGrpc},
      {"P", Protocol::kUndecided},  // preface, POST or PUT
      {"PRI * HTTP/2.0\r\n", Protocol::kUndecided},
      {"PO", Protocol::kUndecided},
      {"POST /x HTTP/1.1", Protocol::kHttp1},
      {"PUT", Protocol::kHttp1},
      {"GET / HTTP/1.1\r\n", Protocol::kHttp1},
      {"OPTIONS * HTTP/1.1", Protocol::kHttp1},
      {"CONNECT a:1 HTTP/1.1", Protocol::kHttp1},
      {"HEAD", Protocol::kHttp1},
      {"DELETE", Protocol::kHttp1},
      {"TRACE", Protocol::kHttp1},
      {"PATCH /x HTTP/1.1", Protocol::kUnknown},  // not among the methods
      {"PA", Protocol::kUnknown},
      {"get / HTTP/1.1", Protocol::kUnknown},
      {"\x16\x03\x01", Protocol::kUnknown},  // a TLS hello
      {"PRI * HTTP/1.1\r\n", Protocol::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace tarnix::apiserver
