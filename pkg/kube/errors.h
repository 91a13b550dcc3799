// Errors of Kubernetes API requests.
//
// A failed request gives a grpc::Status with code 2 (UNKNOWN) whose text is the Kubernetes Status
// message (for example `namespaces "velero" not found`), or the transport error's text. The
// Kubernetes reason (NotFound, AlreadyExists, ...) and HTTP code travel in the status details as a
// google.rpc.Status holding a google.rpc.ErrorInfo (domain "k8s.io", reason, metadata "code"), so
// that callers can tell a missing object from other failures and gRPC callers see a well-formed
// details trailer. Invalid arguments found before any request (an empty or unsafe name) give code 3.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace tarnix::kube {

// An error that the API server answered: its reason (may be empty), HTTP code and message.
grpc::Status ApiError(std::string_view reason, int http_code, const std::string& message);

// The HTTP code of an error made by ApiError; 0 for any other status.
int HttpCodeOf(const grpc::Status& status);

// True when the API answered that the object (or resource) does not exist.
bool IsNotFound(const grpc::Status& status);

}  // namespace tarnix::kube
