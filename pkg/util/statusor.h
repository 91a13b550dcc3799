// StatusOr<T>: a value or the gRPC status that explains why there is none, and the canonical
// constructors of the errors our code makes itself.
//
// Errors travel up the call chain as grpc::Status so that a vorlan status (with its details) reaches
// the caller unchanged and every other failure carries its code and text (code 2, UNKNOWN, unless
// one of the constructors below says otherwise).
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <utility>

namespace tarnix {

// Code 3 (INVALID_ARGUMENT): the caller's input is wrong. HTTP 400.
inline grpc::Status InvalidArgumentError(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
// Code 5 (NOT_FOUND). HTTP 404.
inline grpc::Status NotFoundError(std::string message) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::move(message));
}
// Code 13 (INTERNAL): a fault of this program. HTTP 500.
inline grpc::Status InternalError(std::string message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message));
}
// Code 4 (DEADLINE_EXCEEDED): an outbound call or the request ran out of time. HTTP 504.
inline grpc::Status DeadlineExceededError(std::string message) {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::move(message));
}
// Code 1 (CANCELLED): the caller went away. HTTP 499.
inline grpc::Status CancelledError(std::string message) {
  return grpc::Status(grpc::StatusCode::CANCELLED, std::move(message));
}
// Code 8 (RESOURCE_EXHAUSTED): a size limit was reached (an outbound answer larger than allowed).
// HTTP 429.
inline grpc::Status ResourceExhaustedError(std::string message) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(message));
}
// Code 14 (UNAVAILABLE): the server cannot take the request now; the caller may try again later.
// HTTP 503.
inline grpc::Status UnavailableError(std::string message) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(message));
}
// Code 2 (UNKNOWN): an error that is not a vorlan status and has no better code. HTTP 500.
inline grpc::Status UnknownError(std::string message) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::move(message));
}

// Puts "<context>: " in front of an error's text, keeping its code and details.
inline grpc::Status WrapError(const grpc::Status& status, const std::string& context) {
  return grpc::Status(status.error_code(), context + ": " + status.error_message(), status.error_details());
}

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // An error. An OK status carries no value, which is a programming fault: it becomes code 13.
  StatusOr(grpc::Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = InternalError("StatusOr built from an OK status without a value");
  }

  bool ok() const { return value_.has_value(); }
  const grpc::Status& status() const { return status_; }

  // The value; calling these without one (ok() false) throws std::bad_optional_access, which the
  // request's failure guard turns into code 13 rather than undefined behaviour.
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }

  // Unchecked access: only after ok() was seen to be true.
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  grpc::Status status_;
};

}  // namespace tarnix

// Evaluates an expression yielding grpc::Status and returns it from the caller when it failed.
#define TARNIX_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::grpc::Status _tarnix_status = (expr);          \
    if (!_tarnix_status.ok()) return _tarnix_status; \
  } while (0)

#define TARNIX_STATUS_CONCAT_INNER(a, b) a##b
#define TARNIX_STATUS_CONCAT(a, b) TARNIX_STATUS_CONCAT_INNER(a, b)

// Evaluates an expression yielding StatusOr<T>: returns its status from the caller when it failed,
// otherwise moves its value into `lhs` (a declaration, "auto x" or "const Backup& b", or an
// existing variable). Uses one statement's worth of names, so it cannot stand alone under an if
// without braces.
#define TARNIX_ASSIGN_OR_RETURN(lhs, expr) \
  TARNIX_ASSIGN_OR_RETURN_IMPL(TARNIX_STATUS_CONCAT(_tarnix_statusor_, __LINE__), lhs, expr)
#define TARNIX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.status();                \
  lhs = std::move(*tmp)
