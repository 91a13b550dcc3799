// The URL query side of request binding: parsing a query string and setting request fields from
// dotted field paths ("page_size", "metadata.name", "labels[app]").
//
// Error texts follow what the API's clients already know (Go's url and strconv wording); the
// gateway's own texts are fixed: "invalid path: %q is not a message", "too many values for field
// %q: %s", "parsing field %q: %s" and, for enumerations, "%q is not a valid value". The "too many
// values" text stays short however many values came: it lists at most three, each cut to 64 bytes,
// then how many there were ("too many values for field \"page\": 1, 2, 3, ... (10000 values)").
// Everything here is stateless; FieldPathFilter is immutable once built.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::gateway {

// Keys with their values in order of first appearance.
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Parses a raw query string ("a=1&b=x%20y"): pairs split at "&", key and value at the first "=",
// "+" is a space, percent escapes are decoded. Empty pairs are skipped. A pair holding ";" or a bad
// escape is skipped and reported (code 3: "invalid semicolon separator in query",
// "invalid URL escape \"%zz\""); the pairs that parse are still returned.
grpc::Status ParseQuery(std::string_view raw, QueryValues* out);

// Percent-decodes a URL path ("+" stays "+"). False on a bad escape.
bool UnescapePath(std::string_view in, std::string* out);

// The field paths that the query may not set. A key is skipped when one of the paths is a prefix
// of the key's components ("cluster" skips "cluster" and "cluster.x").
class FieldPathFilter {
 public:
  FieldPathFilter() = default;
  explicit FieldPathFilter(const std::vector<std::string>& dotted_paths);
  bool HasCommonPrefix(const std::vector<std::string_view>& components) const;
  bool empty() const { return paths_.empty(); }

 private:
  std::vector<std::vector<std::string>> paths_;
};

// Binds every key of values to msg, skipping the keys that filter names. A key "k[x]" is read as k
// with x as an extra first value. Keys that name no field are ignored. The first failure ends the
// binding (code 3 with the texts named above).
grpc::Status PopulateQueryParameters(google::protobuf::Message* msg, const QueryValues& values,
                                     const FieldPathFilter& filter);

// Sets the field named by the dotted path to the given values by the query rules (components by
// proto name, then JSON name; every component but the last a singular message). Used for query keys
// and path parameters. Returns code 3 on failure; a path that names no field is ignored.
grpc::Status PopulateFieldFromPath(google::protobuf::Message* msg, const std::vector<std::string_view>& path,
                                   const std::vector<std::string>& values);

// Go's %q: a double-quoted literal with Go escapes.
std::string GoQuote(std::string_view s);

}  // namespace tarnix::gateway
