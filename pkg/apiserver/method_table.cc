/*
 * Builds and serves a lookup table from full gRPC method names to callable entries. Add matches a
 * service's descriptor with the caller's bindings, Build moves the collected entries into a shared
 * const table, and Find and Service read it. Descriptors and message prototypes come from the
 * generated pool and factory, so a service must be linked into the program to be added.
 */
#include "pkg/apiserver/method_table.h"

#include <utility>
#include <vector>

namespace tarnix::apiserver {

grpc::Status MethodTable::Builder::Add(const std::string& service_full_name, std::vector<MethodBinding> bindings) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_full_name);
  if (service == nullptr) return InternalError("method table: service " + service_full_name + " is not linked in");
  // Entries gather here first, so a method that fails its check leaves entries_ as it was.
  std::vector<MethodEntry> added;
  google::protobuf::MessageFactory* factory = google::protobuf::MessageFactory::generated_factory();
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    MethodBinding* found = nullptr;
    for (auto& b : bindings) {
      // With two bindings of one name the later wins; a binding whose name matches no method of
      // the service is ignored.
      if (method->name() == b.name) found = &b;
    }
    if (found == nullptr || found->input != method->input_type() || found->output != method->output_type()) {
      return InternalError("method table: no call for " + method->full_name());
    }
    MethodEntry e;
    e.method = method;
    e.full_method = "/" + service->full_name() + "/" + method->name();
    e.request_prototype = factory->GetPrototype(method->input_type());
    e.response_prototype = factory->GetPrototype(method->output_type());
    e.invoke = std::move(found->invoke);
    added.push_back(std::move(e));
  }
  for (auto& e : added) {
    // The key is copied out before e is moved, since the move takes full_method with it. Adding a
    // service again replaces its earlier entries.
    std::string key = e.full_method;
    entries_.insert_or_assign(std::move(key), std::move(e));
  }
  return grpc::Status::OK;
}

std::shared_ptr<const MethodTable> MethodTable::Builder::Build() && {
  return std::shared_ptr<const MethodTable>(new MethodTable(std::move(entries_)));
}

// The returned pointer is into the table's own map, so it stays valid as long as the table lives.
const MethodEntry* MethodTable::Find(std::string_view full_method) const {
  auto it = entries_.find(full_method);
  return it == entries_.end() ? nullptr : &it->second;
}

// An unknown service gives an empty list, and a method with no entry in the table is skipped.
std::vector<const MethodEntry*> MethodTable::Service(const std::string& service_full_name) const {
  std::vector<const MethodEntry*> out;
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_full_name);
  if (service == nullptr) return out;
  for (int i = 0; i < service->method_count(); ++i) {
    if (const MethodEntry* e = Find("/" + service_full_name + "/" + service->method(i)->name())) out.push_back(e);
  }
  return out;
}

}  // namespace tarnix::apiserver
