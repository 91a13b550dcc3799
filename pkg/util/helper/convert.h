// Turning unstructured Kubernetes objects (JSON) into typed records.
#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "pkg/util/helper/json_error.h"
#include "pkg/util/statusor.h"

namespace tarnix::util::helper {

// How an error text names an unstructured object: `the <kind> "<namespace>/<name>"` (or
// `"<name>"` without a namespace), from the object's own kind and metadata; `the <kind>` without a
// name (a list); `fallback_kind` stands in for a missing kind ("object" when empty). Each part is cut
// to 253 bytes, the longest Kubernetes name.
inline std::string DescribeObject(const nlohmann::json& object, const std::string& fallback_kind = "") {
  auto text = [](const nlohmann::json& j, const char* key) -> std::string {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ref<const std::string&>().substr(0, 253) : "";
  };
  std::string kind = text(object, "kind");
  if (kind.empty()) kind = fallback_kind.empty() ? "object" : fallback_kind;
  std::string out = "the " + kind;
  if (!object.is_object()) return out;
  auto meta = object.find("metadata");
  if (meta == object.end()) return out;
  std::string name = text(*meta, "name");
  std::string ns = text(*meta, "namespace");
  if (!name.empty()) out += " \"" + (ns.empty() ? name : ns + "/" + name) + "\"";
  return out;
}

// The object of a failed conversion: the first item of a list that does not decode on its own (in a
// list of that item alone), else the input itself.
template <typename T>
std::string DescribeFailing(const nlohmann::json& input) {
  auto items = input.find("items");
  if (items != input.end() && items->is_array()) {
    auto kind = input.find("kind");
    const std::string list_kind = kind != input.end() && kind->is_string() ? kind->get<std::string>() : "";
    const std::string item_kind = list_kind.size() > 4 && list_kind.compare(list_kind.size() - 4, 4, "List") == 0
                                      ? list_kind.substr(0, list_kind.size() - 4)
                                      : "";
    for (std::size_t i = 0; i < items->size(); ++i) {
      const nlohmann::json& item = (*items)[i];
      if (item.is_null()) continue;
      try {
        (void)nlohmann::json{{"items", nlohmann::json::array({item})}}.get<T>();
      } catch (const std::exception&) {
        return DescribeObject(item, item_kind) + " (item " + std::to_string(i) + " of " +
               DescribeObject(input, "list") + ")";
      }
    }
  }
  return DescribeObject(input);
}

// Converts an unstructured object or list (a JSON object; a list's "items" are objects, a null item
// counts as an empty object) into `target` with its from_json, by the objects' JSON field names;
// fields the record lacks are ignored. Errors (code 2):
//   "convert objects should not be nil" when input or target is null (or input is JSON null);
//   "convert object must be pointer of unstructured or map[string]interface{}" when input is not a
//   JSON object;
//   "cannot read <object>: <the decoder's text>" when a field has the wrong type, the object named
//   by DescribeObject: the list item that cannot be read when there is one, else the input.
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
    return UnknownError("cannot read " + DescribeFailing<T>(*input) + ": " + JsonErrorText(e));
  }
  return grpc::Status::OK;
}

// ConvertToTypedObject for a list read item by item (kube::ResourceClient::ListEach), in two steps
// that give what converting the whole list would: ConvertListItem converts one item of the list
// (`list`: its other members read so far, for the error text) into `target`, a null item giving
// an empty record; ConvertListRest checks what is left of the list once its items are read (an
// answer that is not an object, or whose "items" is not an array, fails as ConvertToTypedObject
// fails on it). Errors as ConvertToTypedObject's.
template <typename T>
grpc::Status ConvertListItem(const nlohmann::json& item, std::size_t index, const nlohmann::json& list, T* target) {
  if (item.is_null()) {
    *target = T();
    return grpc::Status::OK;
  }
  try {
    *target = item.get<T>();
    return grpc::Status::OK;
  } catch (const nlohmann::json::exception& e) {
    auto kind = list.is_object() ? list.find("kind") : list.end();
    const std::string list_kind = kind != list.end() && kind->is_string() ? kind->get<std::string>() : "";
    const std::string item_kind = list_kind.size() > 4 && list_kind.compare(list_kind.size() - 4, 4, "List") == 0
                                      ? list_kind.substr(0, list_kind.size() - 4)
                                      : "";
    return UnknownError("cannot read " + DescribeObject(item, item_kind) + " (item " + std::to_string(index) + " of " +
                        DescribeObject(list, "list") + "): " + JsonErrorText(e));
  }
}

template <typename List>
grpc::Status ConvertListRest(const nlohmann::json& rest) {
  List scratch;
  return ConvertToTypedObject(&rest, &scratch);
}

}  // namespace tarnix::util::helper
