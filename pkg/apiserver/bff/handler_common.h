// Small pieces that every handler of the tarnix services shares.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "pkg/services/query/query.h"
#include "pkg/util/statusor.h"
#include "tarnix.io/api/types/page.pb.h"

namespace tarnix::bff {

// The name an update writes to: the body's metadata.name, or the path's when the body has none.
// Both given and different: code 3, so that a call never changes another object than its URL names.
inline grpc::Status ResolveUpdateName(const std::string& pathName, std::string& bodyName) {
  if (!pathName.empty() && !bodyName.empty() && pathName != bodyName) {
    return InvalidArgumentError("the name \"" + pathName + "\" in the request path differs from metadata.name \"" +
                                bodyName + "\" in the body");
  }
  if (bodyName.empty()) bodyName = pathName;
  return grpc::Status::OK;
}

// The pagination of a paged list response: page and page size after the paging rules, total and
// pages as the service reported them.
inline void SetPagination(const services::query::QueryPage& page, ::tarnix::io::api::types::Pagination* pagination) {
  pagination->set_page(page.Page);
  pagination->set_page_size(page.PageSize);
  pagination->set_total(page.Total);
  pagination->set_pages(page.Pages);
}

}  // namespace tarnix::bff
