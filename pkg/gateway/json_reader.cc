#include "pkg/gateway/json_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/gateway/json_writer.h"
#include "pkg/jsontext/ondemand.h"
#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

namespace od = simdjson::ondemand;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int kMaxDepth = 100;  // objects and lists, the body's own object included

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) {
  return IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The position of the quote that closes the string opened at `open`, or npos. A quote after an odd
// number of backslashes is part of the string.
size_t StringEnd(std::string_view text, size_t open) {
  for (size_t from = open + 1;;) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const size_t at = static_cast<const char*>(quote) - text.data();
    size_t backslashes = 0;
    while (at - backslashes > open + 1 && text[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
    from = at + 1;
  }
}

}  // namespace

size_t FirstJsonValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return 0;
  const char c = text[i];
  if (c == '"') {
    const size_t end = StringEnd(text, i);
    return end == std::string_view::npos ? end : end + 1;
  }
  if (c == '{' || c == '[') {
    // The open brackets, one bit each (1 for '{'); a value nested deeper than the stack ends
    // there, well past the depth the decoder accepts.
    constexpr size_t kStackBits = 256;
    uint64_t stack[kStackBits / 64] = {};
    size_t depth = 0;
    for (; i < text.size(); ++i) {
      const char d = text[i];
      if (d == '"') {
        i = StringEnd(text, i);
        if (i == std::string_view::npos) return i;
      } else if (d == '{' || d == '[') {
        if (depth == kStackBits) return i + 1;
        const uint64_t bit = uint64_t{1} << (depth % 64);
        if (d == '{') {
          stack[depth / 64] |= bit;
        } else {
          stack[depth / 64] &= ~bit;
        }
        ++depth;
      } else if (d == '}' || d == ']') {
        --depth;
        const bool object = (stack[depth / 64] >> (depth % 64)) & 1;
        if (object != (d == '}') || depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A bare scalar (number, true, false, null, or garbage the decoder will refuse).
  const size_t start = i;
  while (i < text.size() && !EndsScalar(text[i])) ++i;
  return i == start ? i + 1 : i;
}

namespace {

// ---- per-type tables ----------------------------------------------------------------------------

// What a field's values are read as.
enum class Kind : uint8_t {
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble,
  kBool,
  kString,
  kBytes,
  kEnum,
  kMessage
};

// How a message type is written: an object of its fields, a wrapper's bare value, or the special
// form of another well-known type (read by protobuf's own parser).
enum class Form : uint8_t { kObject, kWrapper, kOther };

struct ReaderPlan;

struct ReaderField {
  const FieldDescriptor* field = nullptr;
  Kind kind = Kind::kString;
  bool repeated = false;  // a list (a map is not)
  bool map = false;
  bool null_is_value = false;  // google.protobuf.Value and NullValue take null as a value
  bool kept = false;           // part of a kept plan: its message type's plan is kept too
  int index = 0;               // position in its message, for the given-twice check
  int oneof = -1;              // index of its oneof (proto3 optional fields have one too)
  const FieldDescriptor* map_key = nullptr;
  std::unique_ptr<ReaderField> map_value;
  // The plan of the field's message type, looked up the first time it is needed (kept plans only).
  mutable std::atomic<const ReaderPlan*> sub{nullptr};
};

struct ReaderPlan {
  const Descriptor* type = nullptr;
  Form form = Form::kObject;
  // In declaration order; a wrapper's plan holds its value field alone.
  std::vector<ReaderField> fields;
  std::unordered_map<std::string_view, const ReaderField*> by_name;  // proto and JSON names
  int oneof_count = 0;
};

bool IsWrapper(const Descriptor* d) {
  if (d->file()->package() != "google.protobuf") return false;
  const std::string& n = d->name();
  return n == "DoubleValue" || n == "FloatValue" || n == "Int64Value" || n == "UInt64Value" || n == "Int32Value" ||
         n == "UInt32Value" || n == "BoolValue" || n == "StringValue" || n == "BytesValue";
}

Kind KindOf(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return Kind::kInt32;
    case FieldDescriptor::CPPTYPE_UINT32: return Kind::kUInt32;
    case FieldDescriptor::CPPTYPE_INT64: return Kind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT64: return Kind::kUInt64;
    case FieldDescriptor::CPPTYPE_FLOAT: return Kind::kFloat;
    case FieldDescriptor::CPPTYPE_DOUBLE: return Kind::kDouble;
    case FieldDescriptor::CPPTYPE_BOOL: return Kind::kBool;
    case FieldDescriptor::CPPTYPE_ENUM: return Kind::kEnum;
    case FieldDescriptor::CPPTYPE_STRING:
      return f->type() == FieldDescriptor::TYPE_BYTES ? Kind::kBytes : Kind::kString;
    case FieldDescriptor::CPPTYPE_MESSAGE: return Kind::kMessage;
  }
  return Kind::kString;
}

void FillField(ReaderField& rf, const FieldDescriptor* f, int index, bool kept) {
  rf.field = f;
  rf.kind = KindOf(f);
  rf.index = index;
  rf.kept = kept;
  rf.map = f->is_map();
  rf.repeated = f->is_repeated() && !rf.map;
  rf.oneof = f->containing_oneof() != nullptr ? f->containing_oneof()->index() : -1;
  rf.null_is_value = (rf.kind == Kind::kMessage && f->message_type()->full_name() == "google.protobuf.Value") ||
                     (rf.kind == Kind::kEnum && f->enum_type()->full_name() == "google.protobuf.NullValue");
  if (rf.map) {
    const Descriptor* entry = f->message_type();
    rf.map_key = entry->map_key();
    rf.map_value = std::make_unique<ReaderField>();
    FillField(*rf.map_value, entry->map_value(), 0, kept);
  }
}

std::unique_ptr<ReaderPlan> BuildPlan(const Descriptor* d, bool kept) {
  auto plan = std::make_unique<ReaderPlan>();
  plan->type = d;
  if (IsWrapper(d)) {
    plan->form = Form::kWrapper;
    plan->fields = std::vector<ReaderField>(1);
    FillField(plan->fields[0], d->FindFieldByNumber(1), 0, kept);
    return plan;
  }
  if (HasSpecialJsonForm(d)) {
    plan->form = Form::kOther;
    return plan;
  }
  const int count = d->field_count();
  plan->fields = std::vector<ReaderField>(count);
  plan->oneof_count = d->oneof_decl_count();
  for (int i = 0; i < count; ++i) {
    ReaderField& rf = plan->fields[i];
    FillField(rf, d->field(i), i, kept);
    plan->by_name.emplace(rf.field->name(), &rf);
    plan->by_name.emplace(rf.field->json_name(), &rf);
  }
  return plan;
}

// Plans of the compiled-in types live as long as the program, like their descriptors: shared by
// all threads, with a per-thread table in front so that the common case takes no lock.
const ReaderPlan* KeptPlan(const Descriptor* d) {
  thread_local std::unordered_map<const Descriptor*, const ReaderPlan*> local;
  auto it = local.find(d);
  if (it != local.end()) return it->second;
  static std::mutex mu;
  static auto* plans = new std::unordered_map<const Descriptor*, std::unique_ptr<ReaderPlan>>();
  const ReaderPlan* plan;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = (*plans)[d];
    if (!slot) slot = BuildPlan(d, /*kept=*/true);
    plan = slot.get();
  }
  local.emplace(d, plan);
  return plan;
}

// ---- values -------------------------------------------------------------------------------------

// Where a decoded value goes: a singular field (set) or a repeated one (added).
struct Setter {
  Message* msg;
  const Reflection* r;
  const FieldDescriptor* f;
  bool add;
  void Int32(int32_t v) const { add ? r->AddInt32(msg, f, v) : r->SetInt32(msg, f, v); }
  void UInt32(uint32_t v) const { add ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v); }
  void Int64(int64_t v) const { add ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v); }
  void UInt64(uint64_t v) const { add ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v); }
  void Float(float v) const { add ? r->AddFloat(msg, f, v) : r->SetFloat(msg, f, v); }
  void Double(double v) const { add ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v); }
  void Bool(bool v) const { add ? r->AddBool(msg, f, v) : r->SetBool(msg, f, v); }
  void Enum(int v) const { add ? r->AddEnumValue(msg, f, v) : r->SetEnumValue(msg, f, v); }
  void String(std::string v) const { add ? r->AddString(msg, f, std::move(v)) : r->SetString(msg, f, std::move(v)); }
  Message* Child() const { return add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f); }
};

// An integer as its sign and magnitude.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};

struct IntegerType {
  const char* name;
  uint64_t max;           // largest value
  uint64_t max_negative;  // largest magnitude below zero (0 for unsigned types)
};
constexpr IntegerType kInt32Type{"int32", 0x7fffffff, uint64_t{1} << 31};
constexpr IntegerType kUInt32Type{"uint32", 0xffffffff, 0};
constexpr IntegerType kInt64Type{"int64", 0x7fffffffffffffff, uint64_t{1} << 63};
constexpr IntegerType kUInt64Type{"uint64", std::numeric_limits<uint64_t>::max(), 0};

bool Fits(const Integer& n, const IntegerType& type) {
  return n.negative ? n.magnitude <= type.max_negative : n.magnitude <= type.max;
}

int64_t Signed(const Integer& n) {
  return n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
}

// [+-]?[0-9]+ within 64 bits.
bool ParseDecimalInteger(std::string_view s, Integer& n) {
  n = Integer();
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (n.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    n.magnitude = n.magnitude * 10 + digit;
  }
  return true;
}

// An integer of `type` written as text, as JSON strings and map keys give integers: decimal digits
// after an optional sign (no '-' for unsigned types).
bool ParseIntegerText(std::string_view s, const IntegerType& type, Integer& n) {
  if (type.max_negative == 0 && !s.empty() && s[0] == '-') return false;
  return ParseDecimalInteger(s, n) && Fits(n, type);
}

// The JSON number grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` tells whether
// it has neither fraction nor exponent.
bool IsJsonNumber(std::string_view t, bool& integral) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (IsDigit(t[i])) {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  integral = true;
  if (i < n && t[i] == '.') {
    integral = false;
    ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

// The decimal forms a string may give a float or double in: [+-]?(digits[.digits*]|.digits), an
// optional exponent.
bool IsDecimalText(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

// Whether a decimal number that no double holds is too small for one (rather than too large): the
// power of ten of its first significant digit is negative.
bool IsTiny(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  int64_t integer_digits = 0;
  int64_t leading_fraction_zeros = 0;
  bool point = false;
  bool significant = false;
  for (; i < n && (IsDigit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      point = true;
    } else if (!point) {
      significant = significant || t[i] != '0';
      if (significant) ++integer_digits;
    } else if (!significant) {
      if (t[i] != '0') {
        significant = true;
      } else {
        ++leading_fraction_zeros;
      }
    }
  }
  int64_t power = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    int64_t exponent = 0;
    for (; i < n && IsDigit(t[i]); ++i) exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), 1000000);
    power += negative ? -exponent : exponent;
  }
  return power < 0;
}

// The double nearest to a decimal text of IsJsonNumber or IsDecimalText; false when it is beyond
// the range of double (a number too small for one is zero).
bool ParseDecimal(std::string_view t, double& out) {
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    if (!IsTiny(t)) return false;
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && ptr == t.data() + t.size() && std::isfinite(out);
}

// Base64 as protobuf reads it: the standard or the URL-safe alphabet (not both), padding optional
// but complete when present, and no stray bits in the last character.
bool DecodeBase64(std::string_view in, std::string& out) {
  size_t n = in.size();
  size_t pad = 0;
  while (pad < 2 && n > 0 && in[n - 1] == '=') --n, ++pad;
  if ((pad > 0 && in.size() % 4 != 0) || n % 4 == 1) return false;
  out.clear();
  out.reserve(n / 4 * 3 + 2);
  bool standard = false;
  bool url_safe = false;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      standard = true;
      v = c == '+' ? 62 : 63;
    } else if (c == '-' || c == '_') {
      url_safe = true;
      v = c == '-' ? 62 : 63;
    } else {
      return false;
    }
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
      bits &= (1u << count) - 1;
    }
  }
  return !(standard && url_safe) && bits == 0;
}

std::string_view TrimTrailingSpace(std::string_view t) {
  while (!t.empty() && IsJsonSpace(t.back())) t.remove_suffix(1);
  return t;
}

// A text from the body for an error message: quoted, and cut after 64 bytes.
std::string Quote(std::string_view s) {
  constexpr size_t kShown = 64;
  std::string out;
  if (s.size() <= kShown) {
    AppendJsonString(s, out);
    return out;
  }
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  AppendJsonString(s.substr(0, cut), out);
  out.insert(out.size() - 1, "...");
  return out;
}

std::string Shown(std::string_view token) { return token.size() <= 64 ? std::string(token) : Quote(token); }

const char* Got(od::json_type type) {
  switch (type) {
    case od::json_type::object: return "an object";
    case od::json_type::array: return "a list";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "something else";
}

std::string Hex(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), "0x%02X", c);
  return hex;
}

// What stands at byte `at` of text where JSON cannot have it.
std::string Unexpected(std::string_view text, size_t at) {
  if (at >= text.size()) return "unexpected end";
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\'') return "unexpected \"'\" (strings and keys take double quotes)";
  if (c > 0x20 && c < 0x7f) return std::string("unexpected '") + static_cast<char>(c) + "'";
  return "unexpected byte " + Hex(c);
}

// ---- the reader ---------------------------------------------------------------------------------

// Thrown with the whole text of a refusal.
struct Refusal {
  std::string text;
};

// The fields of one object given a value so far, for the given-twice and oneof checks.
class GivenFields {
 public:
  explicit GivenFields(const ReaderPlan& plan) {
    const size_t words = (plan.fields.size() + 63) / 64;
    if (words > kInlineWords) {
      more_words_.resize(words);
      words_ = more_words_.data();
    }
    if (plan.oneof_count > static_cast<int>(kInlineOneofs)) {
      more_oneofs_.assign(plan.oneof_count, -1);
      oneofs_ = more_oneofs_.data();
    }
  }
  GivenFields(const GivenFields&) = delete;
  GivenFields& operator=(const GivenFields&) = delete;

  // Records field `index`; true when it had a value already.
  bool TestAndSet(int index) {
    uint64_t& word = words_[index / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    const bool given = (word & bit) != 0;
    word |= bit;
    return given;
  }
  // Records field `index` for oneof `oneof`; the field recorded before, or -1.
  int ExchangeOneof(int oneof, int index) { return std::exchange(oneofs_[oneof], index); }

 private:
  static constexpr size_t kInlineWords = 2;
  static constexpr size_t kInlineOneofs = 8;
  uint64_t inline_words_[kInlineWords] = {};
  int inline_oneofs_[kInlineOneofs] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<uint64_t> more_words_;
  std::vector<int> more_oneofs_;
  uint64_t* words_ = inline_words_;
  int* oneofs_ = inline_oneofs_;
};

// The keys of one map seen so far: a few in place, a hash set beyond them.
template <typename T>
class SeenKeys {
 public:
  // False when key was seen before.
  bool Insert(T key) {
    if (set_ == nullptr) {
      for (size_t i = 0; i < count_; ++i) {
        if (inline_[i] == key) return false;
      }
      if (count_ < kInline) {
        inline_[count_++] = key;
        return true;
      }
      set_ = std::make_unique<std::unordered_set<T>>(inline_, inline_ + count_);
    }
    return set_->insert(key).second;
  }

 private:
  static constexpr size_t kInline = 8;
  T inline_[kInline];
  size_t count_ = 0;
  std::unique_ptr<std::unordered_set<T>> set_;
};

// Reads one body (a document of the calling thread's parser) into a message. Refusals are thrown as
// Refusal, JSON the parser cannot read as simdjson_error.
class BodyReader {
 public:
  BodyReader(od::document& doc, std::string_view text) : doc_(doc), text_(text) {}

  void ReadBody(Message* msg) {
    const ReaderPlan& plan = PlanFor(msg->GetDescriptor());
    if (plan.form != Form::kObject) {
      ReadWholeByProtobuf(plan, msg);
      return;
    }
    const od::json_type type = doc_.type();
    if (type != od::json_type::object) FailField(std::string("expected an object, got ") + Got(type));
    // The text ends at the bracket that closed the value; when that is not the body's '}', the
    // parser would only see that the object never ends.
    if (text_.back() != '}') FailAt(&text_.back(), Unexpected(text_, text_.size() - 1));
    ReadFields(doc_.get_object(), plan, msg, 1);
    if (!jsontext::AtEnd(doc_)) {
      const char* at = Location();
      FailAt(at, Unexpected(text_, at - text_.data()));
    }
  }

 private:
  // One step of the path to the value being read, for error texts.
  struct Step {
    enum Type { kField, kIndex, kMapKey } type;
    std::string_view key;
    int64_t index = 0;
  };

  // ---- errors ----

  std::string PathText() const {
    std::string out;
    for (const Step& s : path_) {
      switch (s.type) {
        case Step::kField:
          if (!out.empty()) out.push_back('.');
          out.append(s.key);
          break;
        case Step::kIndex: out.append("[").append(std::to_string(s.index)).append("]"); break;
        case Step::kMapKey: out.append("[").append(Quote(s.key)).append("]"); break;
      }
    }
    return out;
  }

  // Fails naming the value being read ("field a.b[1]"), or the body itself at the top.
  [[noreturn]] void FailField(std::string_view what) const {
    throw Refusal{(path_.empty() ? "body" : "field " + PathText()) + ": " + std::string(what)};
  }

  [[noreturn]] void FailAt(const char* at, std::string_view what) const {
    throw Refusal{"invalid JSON at byte " + std::to_string(at - text_.data()) + ": " + std::string(what)};
  }

  // Where the parser stands: the next token, or the end of the text.
  const char* Location() {
    const char* at = nullptr;
    if (doc_.current_location().get(at) != simdjson::SUCCESS) at = text_.data() + text_.size();
    return at;
  }

  // ---- structure ----

  void CheckDepth(od::value& value, int depth) {
    if (depth > kMaxDepth) FailAt(value.raw_json_token().data(), "nested deeper than 100 levels");
  }

  const ReaderPlan& PlanFor(const Descriptor* d) {
    if (d->file()->pool() == google::protobuf::DescriptorPool::generated_pool()) return *KeptPlan(d);
    // Types of other pools may go away with their pool: their plans live as long as this body.
    auto& slot = local_plans_[d];
    if (!slot) slot = BuildPlan(d, /*kept=*/false);
    return *slot;
  }

  const ReaderPlan& PlanOf(const ReaderField& f) {
    if (!f.kept) return PlanFor(f.field->message_type());
    const ReaderPlan* plan = f.sub.load(std::memory_order_acquire);
    if (plan == nullptr) {
      plan = KeptPlan(f.field->message_type());
      f.sub.store(plan, std::memory_order_release);
    }
    return *plan;
  }

  std::string_view Key(od::field& field) {
    const char* at = field.key().raw() - 1;  // before unescaped_key(), which consumes the key
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) FailAt(at, "invalid escape in a string");
    return key;
  }

  std::string_view String(od::value& value) {
    const char* at = value.raw_json_token().data();
    std::string_view s;
    if (value.get_string().get(s) != simdjson::SUCCESS) FailAt(at, "invalid escape in a string");
    return s;
  }

  bool Bool(od::value& value) {
    const char* at = value.raw_json_token().data();
    bool b = false;
    if (value.get_bool().get(b) != simdjson::SUCCESS) FailAt(at, "unknown literal");
    return b;
  }

  void Null(od::value& value) {
    const char* at = value.raw_json_token().data();
    bool null = false;
    if (value.is_null().get(null) != simdjson::SUCCESS || !null) FailAt(at, "unknown literal");
  }

  // A number's text, checked against the JSON grammar.
  std::string_view Number(od::value& value, bool& integral) {
    const std::string_view token = TrimTrailingSpace(value.raw_json_token());
    if (!IsJsonNumber(token, integral)) FailAt(token.data(), "malformed number");
    return token;
  }

  void ReadFields(od::object object, const ReaderPlan& plan, Message* msg, int depth) {
    const Reflection* r = msg->GetReflection();
    GivenFields given(plan);
    for (auto entry : object) {
      od::field field = std::move(entry);
      const std::string_view key = Key(field);
      od::value value = field.value();
      auto it = plan.by_name.find(key);
      if (it == plan.by_name.end()) {
        if (key.empty()) FailField("a field name is empty");  // no field has it; protobuf refuses it
        Skip(value, depth);
        continue;
      }
      const ReaderField& f = *it->second;
      path_.push_back(Step{Step::kField, key});
      const od::json_type type = value.type();
      if (type == od::json_type::null) {
        Null(value);
        if (f.null_is_value && f.repeated) {
          // An empty list to the mapping, a list of one null to protobuf's parser.
          FailField("null for a list of " + NullTypeName(f) + " is ambiguous: write [] or [null]");
        }
        if (f.null_is_value && !f.map) {
          MarkGiven(given, plan, f);
          ReadNull(f, Setter{msg, r, f.field, false});
        }
      } else {
        MarkGiven(given, plan, f);
        if (f.map) {
          ReadMap(value, type, f, msg, r, depth);
        } else if (f.repeated) {
          ReadList(value, type, f, msg, r, depth);
        } else {
          ReadValue(value, type, f, Setter{msg, r, f.field, false}, depth);
        }
      }
      path_.pop_back();
    }
  }

  void MarkGiven(GivenFields& given, const ReaderPlan& plan, const ReaderField& f) {
    if (given.TestAndSet(f.index)) {
      const std::string& name = f.field->name();
      const std::string& json_name = f.field->json_name();
      FailField(name == json_name ? "given twice" : "given twice (" + name + " and " + json_name + " name one field)");
    }
    if (f.oneof >= 0) {
      const int other = given.ExchangeOneof(f.oneof, f.index);
      if (other >= 0) {
        FailField("oneof " + plan.type->oneof_decl(f.oneof)->name() + " already has " +
                  plan.fields[other].field->json_name());
      }
    }
  }

  void ReadList(od::value& value, od::json_type type, const ReaderField& f, Message* msg, const Reflection* r,
                int depth) {
    if (type != od::json_type::array) FailField(std::string("expected a list, got ") + Got(type));
    CheckDepth(value, depth + 1);
    od::array array = value.get_array();
    const Setter add{msg, r, f.field, true};
    int64_t index = 0;
    for (auto entry : array) {
      od::value element = std::move(entry);
      path_.push_back(Step{Step::kIndex, {}, index++});
      const od::json_type t = element.type();
      if (t == od::json_type::null) {
        Null(element);
        if (!f.null_is_value) FailField("null is not allowed in a list");
        ReadNull(f, add);
      } else {
        ReadValue(element, t, f, add, depth + 1);
      }
      path_.pop_back();
    }
  }

  void ReadMap(od::value& value, od::json_type type, const ReaderField& f, Message* msg, const Reflection* r,
               int depth) {
    if (type != od::json_type::object) FailField(std::string("expected an object, got ") + Got(type));
    CheckDepth(value, depth + 1);
    od::object object = value.get_object();
    const ReaderField& value_field = *f.map_value;
    SeenKeys<std::string_view> texts;
    SeenKeys<uint64_t> numbers;
    for (auto entry : object) {
      od::field field = std::move(entry);
      const std::string_view key = Key(field);
      od::value v = field.value();
      path_.push_back(Step{Step::kMapKey, key});
      Integer number;
      bool flag = false;
      bool fresh;
      switch (f.map_key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: fresh = texts.Insert(key); break;
        case FieldDescriptor::CPPTYPE_BOOL:
          if (key != "true" && key != "false") FailField("a map key of type bool is \"true\" or \"false\"");
          flag = key == "true";
          fresh = numbers.Insert(flag);
          break;
        default: {
          const IntegerType& it = MapKeyType(f.map_key);
          if (!ParseIntegerText(key, it, number)) FailField(std::string("map key is not a valid ") + it.name);
          fresh = numbers.Insert(static_cast<uint64_t>(Signed(number)));
          break;
        }
      }
      if (!fresh) FailField("map key given twice");
      const od::json_type t = v.type();
      if (t == od::json_type::null) {
        Null(v);
        if (!value_field.null_is_value) FailField("null is not allowed as a map value");
      }
      Message* item = r->AddMessage(msg, f.field);
      const Reflection* ir = item->GetReflection();
      switch (f.map_key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: ir->SetString(item, f.map_key, std::string(key)); break;
        case FieldDescriptor::CPPTYPE_BOOL: ir->SetBool(item, f.map_key, flag); break;
        case FieldDescriptor::CPPTYPE_INT32: ir->SetInt32(item, f.map_key, static_cast<int32_t>(Signed(number))); break;
        case FieldDescriptor::CPPTYPE_INT64: ir->SetInt64(item, f.map_key, Signed(number)); break;
        case FieldDescriptor::CPPTYPE_UINT32:
          ir->SetUInt32(item, f.map_key, static_cast<uint32_t>(number.magnitude));
          break;
        default: ir->SetUInt64(item, f.map_key, number.magnitude); break;
      }
      const Setter set{item, ir, value_field.field, false};
      if (t == od::json_type::null) {
        ReadNull(value_field, set);
      } else {
        ReadValue(v, t, value_field, set, depth + 1);
      }
      path_.pop_back();
    }
  }

  static const IntegerType& MapKeyType(const FieldDescriptor* key) {
    switch (key->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: return kInt32Type;
      case FieldDescriptor::CPPTYPE_UINT32: return kUInt32Type;
      case FieldDescriptor::CPPTYPE_INT64: return kInt64Type;
      default: return kUInt64Type;
    }
  }

  static std::string NullTypeName(const ReaderField& f) {
    return f.kind == Kind::kEnum ? f.field->enum_type()->full_name() : f.field->message_type()->full_name();
  }

  // null where it is a value: google.protobuf.Value's null, or NullValue.
  void ReadNull(const ReaderField& f, const Setter& set) {
    if (f.kind == Kind::kEnum) {
      set.Enum(0);
      return;
    }
    Message* value = set.Child();
    value->GetReflection()->SetEnumValue(value, value->GetDescriptor()->FindFieldByNumber(1), 0);
  }

  // One value (not null) of field f, for set.
  void ReadValue(od::value& value, od::json_type type, const ReaderField& f, const Setter& set, int depth) {
    switch (f.kind) {
      case Kind::kInt32: set.Int32(static_cast<int32_t>(Signed(ReadInteger(value, type, kInt32Type)))); break;
      case Kind::kUInt32: set.UInt32(static_cast<uint32_t>(ReadInteger(value, type, kUInt32Type).magnitude)); break;
      case Kind::kInt64: set.Int64(Signed(ReadInteger(value, type, kInt64Type))); break;
      case Kind::kUInt64: set.UInt64(ReadInteger(value, type, kUInt64Type).magnitude); break;
      case Kind::kFloat: set.Float(static_cast<float>(ReadFloating(value, type, /*is_float=*/true))); break;
      case Kind::kDouble: set.Double(ReadFloating(value, type, /*is_float=*/false)); break;
      case Kind::kBool:
        if (type != od::json_type::boolean) FailField(std::string("expected true or false, got ") + Got(type));
        set.Bool(Bool(value));
        break;
      case Kind::kString:
        if (type != od::json_type::string) FailField(std::string("expected a string, got ") + Got(type));
        set.String(std::string(String(value)));
        break;
      case Kind::kBytes: {
        if (type != od::json_type::string) FailField(std::string("expected a Base64 string, got ") + Got(type));
        std::string bytes;
        if (!DecodeBase64(String(value), bytes)) FailField("not valid Base64");
        set.String(std::move(bytes));
        break;
      }
      case Kind::kEnum: ReadEnum(value, type, f, set); break;
      case Kind::kMessage: {
        const ReaderPlan& plan = PlanOf(f);
        switch (plan.form) {
          case Form::kObject:
            if (type != od::json_type::object) FailField(std::string("expected an object, got ") + Got(type));
            CheckDepth(value, depth + 1);
            ReadFields(value.get_object(), plan, set.Child(), depth + 1);
            break;
          case Form::kWrapper: {
            Message* wrapper = set.Child();
            const ReaderField& inner = plan.fields[0];
            ReadValue(value, type, inner, Setter{wrapper, wrapper->GetReflection(), inner.field, false}, depth);
            break;
          }
          case Form::kOther: ReadByProtobuf(value, plan, set.Child(), depth); break;
        }
        break;
      }
    }
  }

  // An integer: a JSON number (integral, or with a fraction or exponent when the value is an
  // integer within 2^53), or a string of decimal digits with an optional sign.
  Integer ReadInteger(od::value& value, od::json_type type, const IntegerType& it) {
    Integer n;
    if (type == od::json_type::number) {
      bool integral = false;
      const std::string_view token = Number(value, integral);
      if (integral) {
        if (!ParseDecimalInteger(token, n) || !Fits(n, it)) FailField(Shown(token) + " is out of range for " + it.name);
        return n;
      }
      double d = 0;
      if (!ParseDecimal(token, d)) FailField(Shown(token) + " is out of range for " + it.name);
      if (d != std::trunc(d)) FailField("expected an integer, got " + Shown(token));
      const bool is_signed = it.max_negative != 0;
      constexpr double kExact = 9007199254740992.0;  // 2^53
      if (is_signed ? std::fabs(d) > kExact : (d < 0 || d > 2 * kExact)) {
        FailField(Shown(token) + " is out of range for " + it.name);
      }
      n.negative = d < 0;
      n.magnitude = static_cast<uint64_t>(std::fabs(d));
      if (!Fits(n, it)) FailField(Shown(token) + " is out of range for " + it.name);
      return n;
    }
    if (type == od::json_type::string) {
      const std::string_view s = String(value);
      if (ParseIntegerText(s, it, n)) return n;
      if (ParseDecimalInteger(s, n) && !(n.negative && it.max_negative == 0)) {
        FailField(Quote(s) + " is out of range for " + it.name);
      }
      FailField("expected an integer, got " + Quote(s));
    }
    FailField(std::string("expected an integer, got ") + Got(type));
  }

  // A float or double: a JSON number, or a string of a decimal number, "NaN", "Infinity" or
  // "-Infinity". A float's value must be within the range of float.
  double ReadFloating(od::value& value, od::json_type type, bool is_float) {
    const char* type_name = is_float ? "float" : "double";
    double d = 0;
    if (type == od::json_type::number) {
      bool integral = false;
      const std::string_view token = Number(value, integral);
      if (!ParseDecimal(token, d)) FailField(Shown(token) + " is out of range for " + type_name);
      if (is_float && !std::isfinite(static_cast<float>(d))) {
        FailField(Shown(token) + " is out of range for float");
      }
      // A whole number within 64 bits goes to the field as that integer does, as it always has
      // (an integral -0 is 0, and a float is rounded once, from the integer).
      Integer n;
      if (integral && ParseDecimalInteger(token, n) && (Fits(n, kInt64Type) || !n.negative)) {
        if (n.negative) return is_float ? static_cast<float>(Signed(n)) : static_cast<double>(Signed(n));
        return is_float ? static_cast<float>(n.magnitude) : static_cast<double>(n.magnitude);
      }
      return d;
    }
    if (type == od::json_type::string) {
      const std::string_view s = String(value);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      if (!IsDecimalText(s)) FailField("expected a number, got " + Quote(s));
      if (!ParseDecimal(s, d) || (is_float && std::fabs(d) > std::numeric_limits<float>::max())) {
        FailField(Quote(s) + " is out of range for " + type_name);
      }
      return d;
    }
    FailField(std::string("expected a number, got ") + Got(type));
  }

  // An enum value by name or number. A name the enum does not declare (or a number in a string
  // that it does not declare) is ignored.
  void ReadEnum(od::value& value, od::json_type type, const ReaderField& f, const Setter& set) {
    const EnumDescriptor* e = f.field->enum_type();
    if (type == od::json_type::number) {
      set.Enum(static_cast<int>(Signed(ReadInteger(value, type, kInt32Type))));
      return;
    }
    if (type != od::json_type::string) FailField(std::string("expected an enum name or number, got ") + Got(type));
    const std::string_view s = String(value);
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->name() == s) {
        set.Enum(e->value(i)->number());
        return;
      }
    }
    Integer n;
    if (ParseIntegerText(s, kInt32Type, n) && e->FindValueByNumber(static_cast<int>(Signed(n))) != nullptr) {
      set.Enum(static_cast<int>(Signed(n)));
    }
  }

  // A well-known type with a special form other than a wrapper's: checked here as JSON, then read
  // by protobuf's parser.
  void ReadByProtobuf(od::value& value, const ReaderPlan& plan, Message* target, int depth) {
    const char* start = value.raw_json_token().data();
    Skip(value, depth);
    const std::string_view json = TrimTrailingSpace(std::string_view(start, Location() - start));
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    if (!google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()), target,
                                                     options)
             .ok()) {
      FailField("not a valid " + plan.type->full_name());
    }
  }

  // A body whose message is a well-known type with a special form (no route's is): checked here as
  // JSON, then read by protobuf's parser.
  void ReadWholeByProtobuf(const ReaderPlan& plan, Message* msg) {
    switch (od::json_type(doc_.type())) {
      case od::json_type::object:
      case od::json_type::array: {
        od::value value = doc_.get_value();
        Skip(value, 0);
        break;
      }
      case od::json_type::string: {
        std::string_view s;
        if (doc_.get_string().get(s) != simdjson::SUCCESS) FailAt(text_.data(), "invalid escape in a string");
        break;
      }
      case od::json_type::number: {
        bool integral = false;
        const std::string_view token = TrimTrailingSpace(doc_.raw_json_token());
        double d = 0;
        if (!IsJsonNumber(token, integral)) FailAt(token.data(), "malformed number");
        if (!ParseDecimal(token, d)) FailAt(token.data(), "number out of range");
        break;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (doc_.get_bool().get(b) != simdjson::SUCCESS) FailAt(text_.data(), "unknown literal");
        break;
      }
      case od::json_type::null: {
        bool null = false;
        if (doc_.is_null().get(null) != simdjson::SUCCESS || !null) FailAt(text_.data(), "unknown literal");
        break;
      }
    }
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    if (!google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(text_.data(), text_.size()), msg,
                                                     options)
             .ok()) {
      FailField("not a valid " + plan.type->full_name());
    }
  }

  // Walks a value that no field takes and checks it as JSON, as the fields' values are checked.
  void Skip(od::value& value, int depth) {
    switch (od::json_type(value.type())) {
      case od::json_type::object: {
        CheckDepth(value, depth + 1);
        od::object object = value.get_object();
        for (auto entry : object) {
          od::field field = std::move(entry);
          Key(field);
          od::value v = field.value();
          Skip(v, depth + 1);
        }
        break;
      }
      case od::json_type::array: {
        CheckDepth(value, depth + 1);
        od::array array = value.get_array();
        for (auto entry : array) {
          od::value v = std::move(entry);
          Skip(v, depth + 1);
        }
        break;
      }
      case od::json_type::string: String(value); break;
      case od::json_type::number: {
        bool integral = false;
        const std::string_view token = Number(value, integral);
        double d = 0;
        if (!ParseDecimal(token, d)) FailAt(token.data(), "number out of range");
        // Read, so that the parser stands after it: ReadByProtobuf takes the text up to there.
        if (value.get_double().get(d) != simdjson::SUCCESS) FailAt(token.data(), "number out of range");
        break;
      }
      case od::json_type::boolean: Bool(value); break;
      case od::json_type::null: Null(value); break;
    }
  }

  od::document& doc_;
  const std::string_view text_;
  std::vector<Step> path_;
  std::unordered_map<const Descriptor*, std::unique_ptr<ReaderPlan>> local_plans_;
};

// ---- JSON the parser refuses ----

// The first byte of text that starts no valid UTF-8 sequence.
size_t FirstInvalidUtf8(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = b(i);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) && !(c == 0xED && b(i + 1) >= 0xA0) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && b(i + 1) < 0x90) &&
                    !(c == 0xF4 && b(i + 1) >= 0x90)
                ? 4
                : 0;
    }
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

// The first control character inside a string.
size_t FirstControlInString(std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      in_string = c == '"';
    } else if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    } else if (c < 0x20) {
      return i;
    }
  }
  return s.size();
}

std::string SyntaxError(simdjson::error_code code, std::string_view text, size_t at) {
  std::string what;
  switch (code) {
    case simdjson::UTF8_ERROR:
      at = FirstInvalidUtf8(text);
      what = "invalid UTF-8";
      break;
    case simdjson::UNESCAPED_CHARS:
      at = FirstControlInString(text);
      what = "control character " + Hex(at < text.size() ? static_cast<unsigned char>(text[at]) : 0) +
             " in a string (write it escaped)";
      break;
    case simdjson::STRING_ERROR: what = "invalid escape in a string"; break;
    case simdjson::NUMBER_ERROR: what = "malformed number"; break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::INCORRECT_TYPE: what = "unknown literal"; break;
    case simdjson::DEPTH_ERROR: what = "nested too deeply"; break;
    default: what = Unexpected(text, at); break;
  }
  return "invalid JSON at byte " + std::to_string(at) + ": " + what;
}

grpc::Status Decode(od::parser& parser, simdjson::padded_string_view text, Message* msg) {
  const std::string_view view(text.data(), text.length());
  od::document doc;
  bool iterating = false;
  try {
    doc = parser.iterate(text);
    iterating = true;
    BodyReader reader(doc, view);
    reader.ReadBody(msg);
  } catch (const Refusal& refusal) {
    return InvalidArgumentError(refusal.text);
  } catch (const simdjson::simdjson_error& e) {
    size_t at = view.size();
    const char* location = nullptr;
    if (iterating && doc.current_location().get(location) == simdjson::SUCCESS) at = location - view.data();
    return InvalidArgumentError(SyntaxError(e.error(), view, at));
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DecodeJsonBody(std::string_view body, Message* msg) {
  const size_t length = FirstJsonValueLength(body);
  if (length == 0) return grpc::Status::OK;
  if (length == std::string_view::npos) return InvalidArgumentError("unexpected EOF");
  msg->Clear();
  jsontext::ThreadReader& thread = jsontext::ThreadReader::Get();
  grpc::Status status = Decode(thread.parser(), thread.Padded(body.substr(0, length)), msg);
  thread.Trim();
  return status;
}

}  // namespace tarnix::gateway
