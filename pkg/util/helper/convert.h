// Turning unstructured Kubernetes objects (JSON) into typed records.
#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <string>

#include "pkg/util/statusor.h"

namespace tarnix::util::helper {

// Converts an unstructured object or list (a JSON object; a list's "items" are objects, a null item
// counts as an empty object) into `target` with its from_json, by the objects' JSON field names;
// fields the record lacks are ignored. Errors (code 2):
//   "convert objects should not be nil" when input or target is null (or input is JSON null);
//   "convert object must be pointer of unstructured or map[string]interface{}" when input is not a
//   JSON object;
//   the decoder's text when a field has the wrong type.
template <typename T>
grpc::Status ConvertToTypedObject(const nlohmann::json* input, T* target) {
  if (input == nullptr || target == nullptr || input->is_null()) {
    return UnknownError("convert objects should not be nil");
  }
  if (!input->is_object()) {
    return UnknownError("convert object must be pointer of unstructured or map[string]interface{}");
  }
  try {
    auto items = input->find("items");
    bool null_item = false;
    if (items != input->end() && items->is_array()) {
      for (const auto& item : *items) null_item = null_item || item.is_null();
    }
    if (!null_item) {
      *target = input->get<T>();
    } else {
      nlohmann::json copy = *input;
      for (auto& item : copy["items"]) {
        if (item.is_null()) item = nlohmann::json::object();
      }
      *target = copy.get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    return UnknownError(e.what());
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::util::helper
