#include "pkg/util/statusor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testsupport/status_matchers.h"

namespace tarnix {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

TEST(StatusOrTest, HoldsAValueOrAnError) {
  StatusOr<std::string> value("x");
  EXPECT_THAT(value, IsOk());
  EXPECT_EQ(value.value(), "x");

  StatusOr<std::string> error(NotFoundError("gone"));
  EXPECT_THAT(error, StatusIs(grpc::StatusCode::NOT_FOUND, "gone"));
  EXPECT_THROW((void)error.value(), std::bad_optional_access);
}

TEST(StatusOrTest, AnOkStatusWithoutAValueIsAnInternalError) {
  StatusOr<int> none(grpc::Status::OK);
  EXPECT_THAT(none, StatusIs(grpc::StatusCode::INTERNAL));
}

TEST(StatusOrTest, WrapErrorKeepsCodeAndDetails) {
  grpc::Status inner(grpc::StatusCode::PERMISSION_DENIED, "no", "details-bytes");
  grpc::Status wrapped = WrapError(inner, "failed to list");
  EXPECT_THAT(wrapped, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "failed to list: no"));
  EXPECT_EQ(wrapped.error_details(), "details-bytes");
}

}  // namespace
}  // namespace tarnix
