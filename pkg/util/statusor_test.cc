/*
 * Checks StatusOr through its public behaviour: holding a value or an error, refusing an OK
 * status, wrapping errors, and unwrapping with TARNIX_ASSIGN_OR_RETURN. The macro returns from the
 * function around it, so it is exercised inside the helper Lengths, which the last test calls.
 */
#include "pkg/util/statusor.h"

#include <gtest/gtest.h>

#include <memory>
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
  // The constructor replaces the OK status, so ok() and status() cannot disagree.
  StatusOr<int> none(grpc::Status::OK);
  EXPECT_THAT(none, StatusIs(grpc::StatusCode::INTERNAL));
}

TEST(StatusOrTest, WrapErrorKeepsCodeAndDetails) {
  // The third argument is the details string, which WrapError must carry over apart from the
  // message.
  grpc::Status inner(grpc::StatusCode::PERMISSION_DENIED, "no", "details-bytes");
  grpc::Status wrapped = WrapError(inner, "failed to list");
  EXPECT_THAT(wrapped, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "failed to list: no"));
  EXPECT_EQ(wrapped.error_details(), "details-bytes");
}

// Naming StatusOr in one branch lets the other branch's plain status convert to the same type.
StatusOr<std::string> Named(bool ok) { return ok ? StatusOr<std::string>("v") : NotFoundError("gone"); }

// Two unwraps in one function (distinct hidden names), a move-only value, and an error that passes
// through unchanged into a StatusOr of another type.
StatusOr<std::size_t> Lengths(bool first_ok, bool second_ok) {
  // On failure this returns at once, so the second Named call is not made.
  TARNIX_ASSIGN_OR_RETURN(std::string a, Named(first_ok));
  TARNIX_ASSIGN_OR_RETURN(auto b, Named(second_ok));
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<int> p, StatusOr<std::unique_ptr<int>>(std::make_unique<int>(1)));
  return a.size() + b.size() + static_cast<std::size_t>(*p);
}

TEST(StatusOrTest, AssignOrReturnUnwrapsOrPassesTheErrorOn) {
  // "v" and "v" add 1 each and the pointed-to int adds 1, giving 3.
  EXPECT_EQ(Lengths(true, true).value(), 3u);
  EXPECT_THAT(Lengths(false, true), StatusIs(grpc::StatusCode::NOT_FOUND, "gone"));
  EXPECT_THAT(Lengths(true, false), StatusIs(grpc::StatusCode::NOT_FOUND, "gone"));
}

}  // namespace
}  // namespace tarnix
