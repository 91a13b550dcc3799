// StatusOr<T>: a value or the gRPC status that explains why there is none.
//
// Errors travel up the call chain as grpc::Status so that a vorlan status reaches the caller
// unchanged and every other failure carries its code and text (code 2, UNKNOWN, by default).
#pragma once

#include <grpcpp/support/status.h>

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace tarnix {

template <typename T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(grpc::Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    assert(!status_.ok());
  }

  bool ok() const { return value_.has_value(); }
  const grpc::Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  grpc::Status status_;
};

// An error that is not a vorlan status: code 2 (UNKNOWN) with the given text.
inline grpc::Status UnknownError(std::string message) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::move(message));
}

// Puts "<context>: " in front of an error's text, keeping its code.
inline grpc::Status WrapError(const grpc::Status& status, const std::string& context) {
  return grpc::Status(status.error_code(), context + ": " + status.error_message(), status.error_details());
}

}  // namespace tarnix

// Evaluates an expression yielding grpc::Status and returns it from the caller when it failed.
#define TARNIX_RETURN_IF_ERROR(expr)           \
  do {                                         \
    ::grpc::Status _tarnix_status = (expr);    \
    if (!_tarnix_status.ok()) return _tarnix_status; \
  } while (0)
