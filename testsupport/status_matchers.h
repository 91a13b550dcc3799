// GoogleTest matchers for grpc::Status and StatusOr<T>:
//
//   EXPECT_THAT(service.Get(...), IsOk());
//   EXPECT_THAT(status, StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
//   EXPECT_THAT(result, StatusIs(grpc::StatusCode::NOT_FOUND, "backups.velero.io \"b1\" not found"));
//   EXPECT_THAT(result, StatusIs(grpc::StatusCode::UNKNOWN, testing::HasSubstr("timeout")));
//
// A failed match prints the actual code and message.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>

#include <ostream>
#include <string>

#include "pkg/util/statusor.h"

namespace tarnix::testing {

// The two overloads let the matchers below take a bare status or a StatusOr through the same call.
inline const grpc::Status& GetStatus(const grpc::Status& s) { return s; }
template <typename T>
const grpc::Status& GetStatus(const StatusOr<T>& s) {
  // The success status is static because a reference to it is returned; a local one would be gone
  // before the matcher reads it.
  static const grpc::Status ok = grpc::Status::OK;
  return s.ok() ? ok : s.status();
}

inline std::string Describe(const grpc::Status& s) {
  return "code " + std::to_string(static_cast<int>(s.error_code())) + " \"" + s.error_message() + "\"";
}

MATCHER(IsOk, "is OK") {
  const grpc::Status& s = GetStatus(arg);
  if (!s.ok()) *result_listener << "which is " << Describe(s);
  return s.ok();
}

// Compares the code alone; the message is printed but not checked.
MATCHER_P(StatusIs, code, "has code " + ::testing::PrintToString(static_cast<int>(code))) {
  const grpc::Status& s = GetStatus(arg);
  *result_listener << "which is " << Describe(s);
  return s.error_code() == code;
}

// The message may be a plain string, which then has to be equal, or a matcher such as HasSubstr;
// Matcher<std::string> is built from either. Both the code and the message must fit.
MATCHER_P2(StatusIs, code, message,
           "has code " + ::testing::PrintToString(static_cast<int>(code)) + " and a message that " +
               ::testing::DescribeMatcher<std::string>(message)) {
  const grpc::Status& s = GetStatus(arg);
  *result_listener << "which is " << Describe(s);
  return s.error_code() == code && ::testing::Matcher<std::string>(message).Matches(s.error_message());
}

}  // namespace tarnix::testing
