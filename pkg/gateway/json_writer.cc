#include "pkg/gateway/json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/strings/escaping.h>

namespace tarnix::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

// Escape class of each byte: 0 = copy, 1 = short escape, 2 = \u00XX, 3 = start of a multi-byte sequence.
struct EscapeTable {
  unsigned char cls[256];
  char short_escape[256];
  constexpr EscapeTable() : cls(), short_escape() {
    for (int c = 0; c < 0x20; ++c) cls[c] = 2;
    cls['"'] = 1, short_escape['"'] = '"';
    cls['\\'] = 1, short_escape['\\'] = '\\';
    cls['\b'] = 1, short_escape['\b'] = 'b';
    cls['\f'] = 1, short_escape['\f'] = 'f';
    cls['\n'] = 1, short_escape['\n'] = 'n';
    cls['\r'] = 1, short_escape['\r'] = 'r';
    cls['\t'] = 1, short_escape['\t'] = 't';
    for (int c = 0x80; c < 0x100; ++c) cls[c] = 3;
  }
};
constexpr EscapeTable kEscape;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

template <typename T>
void AppendInt(T v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

template <typename T>
void AppendQuotedInt(T v, std::string& out) {
  out.push_back('"');
  AppendInt(v, out);
  out.push_back('"');
}

template <typename T>
void AppendFloat(T v, std::string& out) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
  }
}

// Bytes as protobuf's JSON writes them: standard Base64 with padding, quoted.
void AppendBase64(std::string_view in, std::string& out) {
  out.push_back('"');
  out.append(absl::Base64Escape(absl::string_view(in.data(), in.size())));
  out.push_back('"');
}

}  // namespace

bool HasSpecialJsonForm(const Descriptor* d) {
  if (d->file()->package() != "google.protobuf") return false;
  const std::string& n = d->name();
  return n == "Any" || n == "Timestamp" || n == "Duration" || n == "FieldMask" || n == "Struct" || n == "Value" ||
         n == "ListValue" || n == "DoubleValue" || n == "FloatValue" || n == "Int64Value" || n == "UInt64Value" ||
         n == "Int32Value" || n == "UInt32Value" || n == "BoolValue" || n == "StringValue" || n == "BytesValue";
}

namespace {

void AppendMessage(const Message& m, std::string& out);

void AppendEnum(const FieldDescriptor* f, int value, std::string& out) {
  const auto* et = f->enum_type();
  if (et->full_name() == "google.protobuf.NullValue") {
    out.append("null");
    return;
  }
  if (const auto* ev = et->FindValueByNumber(value)) {
    AppendJsonString(ev->name(), out);
  } else {
    AppendInt(value, out);
  }
}

// Reads a singular field through reflection; an unset message reads as null when asked to.
struct FieldReader {
  const Message& m;
  const Reflection* r;
  const FieldDescriptor* f;
  bool message_as_null_when_unset;
  bool NullMessage() const { return message_as_null_when_unset && !r->HasField(m, f); }
  int32_t Int32() const { return r->GetInt32(m, f); }
  uint32_t UInt32() const { return r->GetUInt32(m, f); }
  int64_t Int64() const { return r->GetInt64(m, f); }
  uint64_t UInt64() const { return r->GetUInt64(m, f); }
  double Double() const { return r->GetDouble(m, f); }
  float Float() const { return r->GetFloat(m, f); }
  bool Bool() const { return r->GetBool(m, f); }
  int Enum() const { return r->GetEnumValue(m, f); }
  const std::string& String(std::string* scratch) const { return r->GetStringReference(m, f, scratch); }
  const Message& Child() const { return r->GetMessage(m, f); }
};

// Reads element i of a repeated field through reflection.
struct ElementReader {
  const Message& m;
  const Reflection* r;
  const FieldDescriptor* f;
  int i;
  bool NullMessage() const { return false; }
  int32_t Int32() const { return r->GetRepeatedInt32(m, f, i); }
  uint32_t UInt32() const { return r->GetRepeatedUInt32(m, f, i); }
  int64_t Int64() const { return r->GetRepeatedInt64(m, f, i); }
  uint64_t UInt64() const { return r->GetRepeatedUInt64(m, f, i); }
  double Double() const { return r->GetRepeatedDouble(m, f, i); }
  float Float() const { return r->GetRepeatedFloat(m, f, i); }
  bool Bool() const { return r->GetRepeatedBool(m, f, i); }
  int Enum() const { return r->GetRepeatedEnumValue(m, f, i); }
  const std::string& String(std::string* scratch) const { return r->GetRepeatedStringReference(m, f, i, scratch); }
  const Message& Child() const { return r->GetRepeatedMessage(m, f, i); }
};

// One value of field f in its JSON form, read by a FieldReader or an ElementReader.
template <typename Reader>
void AppendValue(const Reader& value, const FieldDescriptor* f, std::string& out) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: AppendInt(value.Int32(), out); break;
    case FieldDescriptor::CPPTYPE_UINT32: AppendInt(value.UInt32(), out); break;
    case FieldDescriptor::CPPTYPE_INT64: AppendQuotedInt(value.Int64(), out); break;
    case FieldDescriptor::CPPTYPE_UINT64: AppendQuotedInt(value.UInt64(), out); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: AppendFloat(value.Double(), out); break;
    case FieldDescriptor::CPPTYPE_FLOAT: AppendFloat(value.Float(), out); break;
    case FieldDescriptor::CPPTYPE_BOOL: out.append(value.Bool() ? "true" : "false"); break;
    case FieldDescriptor::CPPTYPE_ENUM: AppendEnum(f, value.Enum(), out); break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = value.String(&scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        AppendBase64(s, out);
      } else {
        AppendJsonString(s, out);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (value.NullMessage()) {
        out.append("null");
      } else {
        AppendMessage(value.Child(), out);
      }
      break;
  }
}

// The value of a singular field, present or not (an unset message is null, except as a map value).
void AppendSingular(const Message& m, const Reflection* r, const FieldDescriptor* f, std::string& out,
                    bool message_as_null_when_unset) {
  AppendValue(FieldReader{m, r, f, message_as_null_when_unset}, f, out);
}

// A map key as a JSON object key, and its sort position.
struct MapEntryRef {
  const Message* entry = nullptr;
  std::string_view text;  // string keys held by the entry
  std::string owned;      // string keys that reflection could only copy
  bool use_owned = false;
  int64_t sint = 0;
  uint64_t uint = 0;
  std::string_view key() const { return use_owned ? std::string_view(owned) : text; }
};

void AppendMap(const Message& m, const Reflection* r, const FieldDescriptor* f, std::string& out) {
  const Descriptor* entry_type = f->message_type();
  const FieldDescriptor* key_f = entry_type->map_key();
  const FieldDescriptor* value_f = entry_type->map_value();
  const int n = r->FieldSize(m, f);
  if (n == 0) {
    out.append("{}");
    return;
  }
  std::vector<MapEntryRef> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = e.GetReflection();
    MapEntryRef ref;
    ref.entry = &e;
    switch (key_f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string& k = er->GetStringReference(e, key_f, &ref.owned);
        if (&k == &ref.owned) {
          ref.use_owned = true;
        } else {
          ref.text = k;
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: ref.sint = er->GetInt32(e, key_f); break;
      case FieldDescriptor::CPPTYPE_INT64: ref.sint = er->GetInt64(e, key_f); break;
      case FieldDescriptor::CPPTYPE_UINT32: ref.uint = er->GetUInt32(e, key_f); break;
      case FieldDescriptor::CPPTYPE_UINT64: ref.uint = er->GetUInt64(e, key_f); break;
      case FieldDescriptor::CPPTYPE_BOOL: ref.uint = er->GetBool(e, key_f) ? 1 : 0; break;
      default: break;
    }
    entries.push_back(std::move(ref));
  }
  switch (key_f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      std::sort(entries.begin(), entries.end(),
                [](const MapEntryRef& a, const MapEntryRef& b) { return a.key() < b.key(); });
      break;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
      std::sort(entries.begin(), entries.end(),
                [](const MapEntryRef& a, const MapEntryRef& b) { return a.sint < b.sint; });
      break;
    default:
      std::sort(entries.begin(), entries.end(),
                [](const MapEntryRef& a, const MapEntryRef& b) { return a.uint < b.uint; });
      break;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& ref : entries) {
    if (!first) out.push_back(',');
    first = false;
    switch (key_f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: AppendJsonString(ref.key(), out); break;
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64: AppendQuotedInt(ref.sint, out); break;
      case FieldDescriptor::CPPTYPE_BOOL: out.append(ref.uint != 0 ? "\"true\"" : "\"false\""); break;
      default: AppendQuotedInt(ref.uint, out); break;
    }
    out.push_back(':');
    AppendSingular(*ref.entry, ref.entry->GetReflection(), value_f, out, /*message_as_null_when_unset=*/false);
  }
  out.push_back('}');
}

void AppendWellKnown(const Message& m, std::string& out) {
  const Descriptor* d = m.GetDescriptor();
  const std::string& n = d->name();
  if (n.size() > 5 && n.compare(n.size() - 5, 5, "Value") == 0 && n != "Value" && n != "ListValue") {
    // Wrappers are written as their bare value.
    AppendSingular(m, m.GetReflection(), d->FindFieldByNumber(1), out, true);
    return;
  }
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = false;
  std::string text;
  if (google::protobuf::util::MessageToJsonString(m, &text, options).ok()) {
    out.append(text);
  } else {
    out.append("null");  // an Any of an unknown type, a Timestamp out of range
  }
}

// What the writer needs to know about a message type, worked out once per type: whether it has a
// special form, and for each field its kind and its JSON key already quoted (`"name":`).
struct MessagePlan;

struct FieldPlan {
  const FieldDescriptor* field = nullptr;
  std::string key;  // `"jsonName":`; JSON names are identifiers: nothing to escape
  bool in_oneof = false;
  bool is_map = false;
  bool is_repeated = false;
  bool is_message = false;              // a singular or repeated message field (not a map)
  bool null_when_unset_scalar = false;  // a proto2 scalar with presence
  // The plan of the field's message type, looked up the first time it is needed (kept plans only).
  mutable std::atomic<const MessagePlan*> sub{nullptr};
};

struct MessagePlan {
  bool special = false;
  bool kept = false;  // shared and kept for the life of the program
  std::vector<FieldPlan> fields;
};

std::unique_ptr<MessagePlan> BuildPlan(const Descriptor* d, bool kept) {
  auto plan = std::make_unique<MessagePlan>();
  plan->kept = kept;
  plan->special = HasSpecialJsonForm(d);
  if (plan->special) return plan;
  const int count = d->field_count();
  plan->fields = std::vector<FieldPlan>(count);
  for (int i = 0; i < count; ++i) {
    const FieldDescriptor* f = d->field(i);
    FieldPlan& fp = plan->fields[i];
    fp.field = f;
    fp.key.reserve(f->json_name().size() + 3);
    fp.key.push_back('"');
    fp.key.append(f->json_name());
    fp.key.append("\":");
    fp.in_oneof = f->containing_oneof() != nullptr;
    fp.is_map = f->is_map();
    fp.is_repeated = f->is_repeated();
    fp.is_message = !fp.is_map && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    fp.null_when_unset_scalar =
        !fp.is_repeated && f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
  }
  return plan;
}

// Plans of the compiled-in types live as long as the program, like their descriptors; they are
// shared by all threads, and each thread keeps its own lookup table in front of the shared one so
// the common case takes no lock. Types of other pools may go away with their pool, so their plans
// are never kept.
const MessagePlan* SharedPlan(const Descriptor* d) {
  static std::mutex mu;
  static auto* plans = new std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*plans)[d];
  if (!slot) slot = BuildPlan(d, /*kept=*/true);
  return slot.get();
}

const MessagePlan* CachedPlan(const Descriptor* d) {
  thread_local std::unordered_map<const Descriptor*, const MessagePlan*> local;
  auto it = local.find(d);
  if (it != local.end()) return it->second;
  const MessagePlan* plan = SharedPlan(d);
  local.emplace(d, plan);
  return plan;
}

void AppendWithPlan(const Message& m, const MessagePlan& plan, std::string& out);

// A message held by a message field of a kept plan: its type's plan is the field's, so nested
// messages need no lookup.
void AppendSubMessage(const Message& m, const MessagePlan& parent, const FieldPlan& fp, std::string& out) {
  if (!parent.kept) {
    AppendMessage(m, out);
    return;
  }
  const MessagePlan* sub = fp.sub.load(std::memory_order_acquire);
  if (sub == nullptr) {
    sub = CachedPlan(fp.field->message_type());
    fp.sub.store(sub, std::memory_order_release);
  }
  AppendWithPlan(m, *sub, out);
}

void AppendFields(const Message& m, const MessagePlan& plan, std::string& out) {
  const Reflection* r = m.GetReflection();
  out.push_back('{');
  bool first = true;
  for (const FieldPlan& fp : plan.fields) {
    const FieldDescriptor* f = fp.field;
    if (fp.in_oneof && !r->HasField(m, f)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(fp.key);
    if (fp.is_map) {
      AppendMap(m, r, f, out);
    } else if (fp.is_repeated) {
      const int n = r->FieldSize(m, f);
      out.push_back('[');
      for (int k = 0; k < n; ++k) {
        if (k > 0) out.push_back(',');
        if (fp.is_message) {
          AppendSubMessage(r->GetRepeatedMessage(m, f, k), plan, fp, out);
        } else {
          AppendValue(ElementReader{m, r, f, k}, f, out);
        }
      }
      out.push_back(']');
    } else if (fp.is_message) {
      if (r->HasField(m, f)) {
        AppendSubMessage(r->GetMessage(m, f), plan, fp, out);
      } else {
        out.append("null");
      }
    } else if (fp.null_when_unset_scalar && !r->HasField(m, f)) {
      out.append("null");  // an unset proto2 scalar
    } else {
      AppendSingular(m, r, f, out, true);
    }
  }
  out.push_back('}');
}

void AppendWithPlan(const Message& m, const MessagePlan& plan, std::string& out) {
  if (plan.special) {
    AppendWellKnown(m, out);
  } else {
    AppendFields(m, plan, out);
  }
}

void AppendMessage(const Message& m, std::string& out) {
  const Descriptor* d = m.GetDescriptor();
  if (d->file()->pool() == google::protobuf::DescriptorPool::generated_pool()) {
    AppendWithPlan(m, *CachedPlan(d), out);
    return;
  }
  AppendWithPlan(m, *BuildPlan(d, /*kept=*/false), out);
}

}  // namespace

void AppendJsonString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char cls = kEscape.cls[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 3) {
      size_t len = Utf8SequenceLength(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    if (cls == 1) {
      out.push_back('\\');
      out.push_back(kEscape.short_escape[c]);
    } else if (cls == 2) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendMessageJson(const Message& msg, std::string& out) { AppendMessage(msg, out); }

std::string MessageToJson(const Message& msg) {
  std::string out;
  out.reserve(256);
  AppendMessage(msg, out);
  return out;
}

}  // namespace tarnix::gateway
