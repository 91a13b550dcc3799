/*
 * Turns the raw text of a URL query into field values on a protobuf message, using reflection.
 * ParseQuery decodes the text into keys with lists of values; PopulateQueryParameters splits each
 * key into a path, and PopulateFieldFromPath walks that path to the field and picks the map, list
 * or single-value rule. SetValue then converts each text by the field's type. The converters
 * return an empty optional on success and an error text otherwise, to which PopulateFieldFromPath
 * adds the field's name. Input quoted in errors goes through GoQuote, apart from the list of
 * surplus values.
 */
#include "pkg/gateway/query.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>

#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The -1 for a character that is not a hex digit is how Unescape detects a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes; plus_is_space for query components. On a bad escape, *bad receives the
// offending text (at most three bytes) and false is returned.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out, std::string_view* bad) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // The length test comes first so that the two digits are not read past the end.
      if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
        // substr stops at the end of the input, so a final "%2" is reported as "%2". The view
        // points into in and is valid only as long as that text.
        if (bad != nullptr) *bad = in.substr(i, 3);
        return false;
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". An escape can yield any byte, so the result
      // need not be UTF-8; SetValue checks that for string fields.
      out->push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Accepts only shortest-form UTF-8 up to U+10FFFF without surrogates. Each branch tests the
// remaining length before it reads continuation bytes.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    // The lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of
    // ASCII.
    if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) &&
               !(c == 0xED && b(i + 1) >= 0xA0)) {
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one from
      // 0xA0 up would encode a surrogate (U+D800 to U+DFFF).
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(c == 0xF0 && b(i + 1) < 0x90) && !(c == 0xF4 && b(i + 1) >= 0x90)) {
      // The bounds on the second byte keep the value between U+10000 (F0 90 80 80) and U+10FFFF
      // (F4 8F BF BF).
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Go's strconv.ParseInt/ParseUint(s, 10, bits) with its error texts.
template <typename T>
std::optional<std::string> ParseInteger(std::string_view s, T* out) {
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  const char* fn = kSigned ? "strconv.ParseInt" : "strconv.ParseUint";
  auto syntax = [&] { return std::string(fn) + ": parsing " + GoQuote(s) + ": invalid syntax"; };
  auto range = [&] { return std::string(fn) + ": parsing " + GoQuote(s) + ": value out of range"; };
  std::string_view digits = s;
  bool negative = false;
  // Only signed types take a sign. For an unsigned type it stays in digits and fails the digit
  // test, so "+5" is a syntax error there.
  if (kSigned && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  // With only digits left, from_chars can fail for range alone, which keeps the two error texts
  // apart. "99999999999x" is thus a syntax error, not a range error.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  if constexpr (kSigned) {
    uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: for int32_t "-2147483648" passes and "2147483648"
    // does not. The result is built as -(magnitude - 1) - 1 because a magnitude of 2^63 does not
    // fit in int64_t; 2^63 - 1 does, and negating it and taking one more gives the minimum.
    const uint64_t limit =
        negative ? uint64_t(std::numeric_limits<T>::max()) + 1 : uint64_t(std::numeric_limits<T>::max());
    if (r.ec == std::errc::result_out_of_range || magnitude > limit) return range();
    *out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
    if (negative && magnitude == 0) *out = 0;
  } else {
    uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars leaves v unchanged when the number exceeds 64 bits, so the error code has to be
    // tested as well as the value.
    if (r.ec == std::errc::result_out_of_range || v > std::numeric_limits<T>::max()) return range();
    *out = static_cast<T>(v);
  }
  return std::nullopt;
}

// Takes the sign off by hand, since from_chars accepts no "+", and handles the named values before
// the numeric parse.
template <typename T>
std::optional<std::string> ParseFloating(std::string_view s, T* out) {
  auto syntax = [&] { return "strconv.ParseFloat: parsing " + GoQuote(s) + ": invalid syntax"; };
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  auto lower_equals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  if (lower_equals(t, "inf") || lower_equals(t, "infinity")) {
    *out = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return std::nullopt;
  }
  // The sizes differ when a sign was removed, so "+nan" and "-nan" are not accepted here and end
  // as syntax errors.
  if (lower_equals(t, "nan") && s.size() == t.size()) {
    *out = std::numeric_limits<T>::quiet_NaN();
    return std::nullopt;
  }
  // The first character is checked because from_chars would take a second "-" and its own
  // spellings of infinity and NaN. This way "+-1" is refused.
  if (t.empty() || !((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) return syntax();
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // On a range error ptr still points past the whole number, so trailing text such as "1e999x" is
  // reported as a syntax error first.
  if (r.ptr != t.data() + t.size()) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    return "strconv.ParseFloat: parsing " + GoQuote(s) + ": value out of range";
  }
  *out = negative ? -v : v;
  return std::nullopt;
}

// Only these exact spellings count; "yes" or "tRue" is an error.
std::optional<std::string> ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return std::nullopt;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return std::nullopt;
  }
  return "strconv.ParseBool: parsing " + GoQuote(s) + ": invalid syntax";
}

// Bytes in a query: standard or URL-safe Base64 (even mixed), padding optional. Abseil's decoder
// takes one alphabet at a time and skips white space, so the characters are checked (and the
// error names the first bad byte) before the URL-safe decoder reads them.
std::optional<std::string> DecodeBase64(std::string_view s, std::string* out) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // The copy keeps the length of s, so the index in an error is also the byte's position in the
  // sent text. A "=" before the end is not stripped and is reported as illegal.
  std::string url_safe(s);
  for (size_t i = 0; i < url_safe.size(); ++i) {
    char& c = url_safe[i];
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return "illegal base64 data at input byte " + std::to_string(i);
    }
  }
  // Four characters carry three bytes, and a remainder of two or three carries one or two. A
  // single leftover character holds only 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return "illegal base64 data at input byte " + std::to_string(s.size() - 1);
  absl::WebSafeBase64Unescape(url_safe, out);  // cannot fail after the checks above
  return std::nullopt;
}

// The package is compared too, so a message named "StringValue" in another package does not count
// as a wrapper.
bool IsWrapper(const Descriptor* d) {
  if (d->file()->package() != "google.protobuf") return false;
  const std::string& n = d->name();
  return n == "DoubleValue" || n == "FloatValue" || n == "Int64Value" || n == "UInt64Value" || n == "Int32Value" ||
         n == "UInt32Value" || n == "BoolValue" || n == "StringValue" || n == "BytesValue";
}

// Converts value by f's type and sets it (add: appends to a repeated field). Returns the
// conversion's own error text.
std::optional<std::string> SetValue(Message* m, const FieldDescriptor* f, std::string_view value, bool add) {
  // For scalar fields the text is converted before the field is touched, so a failed conversion
  // leaves the field unchanged.
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v;
      // Bytes and string fields share one C++ type; only the declared type tells them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        if (auto err = DecodeBase64(value, &v)) return err;
      } else {
        if (!ValidUtf8(value)) return GoQuote(value) + " is not valid UTF-8";
        v.assign(value);
      }
      add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = 0;
      if (auto err = ParseInteger(value, &v)) return err;
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = 0;
      if (auto err = ParseInteger(value, &v)) return err;
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = 0;
      if (auto err = ParseInteger(value, &v)) return err;
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = 0;
      if (auto err = ParseInteger(value, &v)) return err;
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = 0;
      if (auto err = ParseFloating(value, &v)) return err;
      add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = 0;
      if (auto err = ParseFloating(value, &v)) return err;
      add ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = false;
      if (auto err = ParseBool(value, &v)) return err;
      add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* et = f->enum_type();
      // The name is tried first, exactly as declared, then the text is read as a number. A number
      // that the enum does not declare is refused, even for open enums.
      const auto* ev = et->FindValueByName(std::string(value));
      if (ev == nullptr) {
        int32_t n = 0;
        if (ParseInteger(value, &n).has_value()) return GoQuote(value) + " is not a valid value";
        ev = et->FindValueByNumber(n);
        if (ev == nullptr) return GoQuote(value) + " is not a valid value";
      }
      add ? r->AddEnumValue(m, f, ev->number()) : r->SetEnumValue(m, f, ev->number());
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Descriptor* d = f->message_type();
      // Wrappers are the only messages that can be given as one plain text; another message type,
      // such as Timestamp, is refused here.
      if (!IsWrapper(d)) return "unsupported message type: " + GoQuote(d->full_name());
      Message* inner = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      // Field 1 of a wrapper is its single scalar value, so the recursion goes one level deep. add
      // is false because the element, if repeated, was already appended above. The wrapper exists
      // before its text is converted, so it stays in m even when the conversion fails.
      return SetValue(inner, d->FindFieldByNumber(1), value, false);
    }
  }
  return "unsupported field type";
}

// The proto name wins over a JSON name, so both "page_size" and "pageSize" find the field
// page_size. Returns null when neither matches.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view name) {
  std::string key(name);
  if (const FieldDescriptor* f = d->FindFieldByName(key)) return f;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == name) return d->field(i);
  }
  return nullptr;
}

// How many values, and how many bytes of each, the "too many values" text lists: enough to show
// what was sent, few enough that a query repeating a key ten thousand times gives a short text.
constexpr std::size_t kListedValues = 3;
constexpr std::size_t kListedValueBytes = 64;

// "2, 3" for a few values (all of them, as sent); the first kListedValues followed by
// ", ... (N values)" for more. A value longer than kListedValueBytes is cut (never inside a UTF-8
// character) and ends in "...".
std::string ListValues(const std::vector<std::string>& values) {
  std::string out;
  const std::size_t listed = std::min(values.size(), kListedValues);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) out += ", ";
    std::string_view value = values[i];
    if (value.size() <= kListedValueBytes) {
      out += value;
      continue;
    }
    // value[cut] is the first byte left out. If it is a continuation byte, the cut would split a
    // character, so it moves back to the lead byte: with 63 ASCII bytes and then a two-byte
    // character, cut goes from 64 to 63 and the whole character is dropped.
    std::size_t cut = kListedValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    out += value.substr(0, cut);
    out += "...";
  }
  if (listed < values.size()) out += ", ... (" + std::to_string(values.size()) + " values)";
  return out;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          // The remaining control characters and DEL become two hex digits: 0x1B is written as
          // \x1b.
          if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; an invalid byte is written as \x.. on its own.
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte sets the length n and the top bits of cp. Any other byte leaves n at 0 and
    // counts as invalid.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07;
    bool ok = n != 0 && i + n <= s.size();
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    for (size_t k = 1; ok && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF, which the lead byte alone does
    // not rule out. Two-byte forms need no test, since their lead starts at 0xC2.
    if (ok &&
        ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Only one byte is consumed, so decoding resumes at the next byte and valid text after a
      // stray byte is kept.
      ++i;
      continue;
    }
    // Characters that are not printable are escaped (the common cases of Go's table).
    bool printable = !(cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                       (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
                       (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE);
    if (printable) {
      out.append(s.data() + i, n);
    } else if (cp <= 0xFFFF) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", cp);
      out.append(buf);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof(buf), "\\U%08x", cp);
      out.append(buf);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// out is emptied first. Errors do not stop the loop, so out holds the good pairs even when the
// returned status is a failure.
grpc::Status ParseQuery(std::string_view raw, QueryValues* out) {
  out->clear();
  grpc::Status err = grpc::Status::OK;
  std::string key, value;
  // Positions are kept rather than pointers because out may reallocate as it grows. "a=1&b=2&a=3"
  // gives a with {1, 3}, then b with {2}.
  std::unordered_map<std::string, size_t> index;  // key -> position in out
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // This replaces any error recorded earlier, while a bad escape below is recorded only if
      // there is none yet. With both in a query, the semicolon is reported.
      err = InvalidArgumentError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // "k" and "k=" both give k with one empty value. Only the first "=" separates, so "k=a=b" has
    // the value "a=b".
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string_view bad;
    // Splitting comes before decoding, so an escaped "&", "=" or ";" remains part of its key or
    // value.
    if (!Unescape(raw_key, true, &key, &bad) || !Unescape(raw_value, true, &value, &bad)) {
      if (err.ok()) err = InvalidArgumentError("invalid URL escape " + GoQuote(bad));
      continue;
    }
    auto [slot, inserted] = index.try_emplace(key, out->size());
    if (inserted) out->emplace_back(key, std::vector<std::string>{});
    (*out)[slot->second].second.push_back(value);
  }
  return err;
}

bool UnescapePath(std::string_view in, std::string* out) { return Unescape(in, false, out, nullptr); }

// Splits each path at its dots once, so that HasCommonPrefix can compare whole components. An
// empty path becomes one empty component.
FieldPathFilter::FieldPathFilter(const std::vector<std::string>& dotted_paths) {
  for (const auto& p : dotted_paths) {
    std::vector<std::string> comps;
    size_t pos = 0;
    while (true) {
      size_t dot = p.find('.', pos);
      comps.push_back(p.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    paths_.push_back(std::move(comps));
  }
}

bool FieldPathFilter::HasCommonPrefix(const std::vector<std::string_view>& components) const {
  for (const auto& p : paths_) {
    // A path longer than the key cannot be its prefix: "metadata.name" does not match the key
    // "metadata". Since whole components are compared, "cluster" does not match "cluster_id"
    // either.
    if (p.size() > components.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < p.size() && prefix; ++i) prefix = p[i] == components[i];
    if (prefix) return true;
  }
  return false;
}

// Walks to the parent message of the last component, then sets the field there. On failure msg may
// already have changed: messages on the way have been created, and list items before the bad one
// stay appended.
grpc::Status PopulateFieldFromPath(Message* msg, const std::vector<std::string_view>& path,
                                   const std::vector<std::string>& values) {
  if (path.empty()) return InvalidArgumentError("no field path");
  if (values.empty()) return InvalidArgumentError("no value provided");
  Message* m = msg;
  const FieldDescriptor* f = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    f = FindField(m->GetDescriptor(), path[i]);
    if (f == nullptr) return grpc::Status::OK;  // not part of the request: ignored
    if (i + 1 == path.size()) break;
    // A repeated field, and so a map, cannot be stepped through, because the path has no way to
    // say which element is meant.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) {
      return InvalidArgumentError("invalid path: " + GoQuote(path[i]) + " is not a message");
    }
    m = m->GetReflection()->MutableMessage(m, f);
  }
  const Reflection* r = m->GetReflection();
  if (const auto* oneof = f->containing_oneof()) {
    // Setting a second member of a oneof would silently clear the first, so it is refused. The
    // same member given a second time is refused too.
    if (r->GetOneofFieldDescriptor(*m, oneof) != nullptr) {
      return InvalidArgumentError("field already set for oneof " + GoQuote(oneof->name()));
    }
  }
  // This must come before the is_repeated test, since protobuf treats a map field as a repeated
  // field of entry messages.
  if (f->is_map()) {
    // A map takes exactly a key and a value: "labels[app]=web" arrives as {"app", "web"}. A second
    // value for the same key makes three and fails.
    if (values.size() != 2) {
      return InvalidArgumentError("more than one value provided for key " + GoQuote(values[0]) + " in map " +
                                  GoQuote(f->full_name()));
    }
    const Descriptor* entry_type = f->message_type();
    // The entry is filled on its own and copied in at the end, so a key or value that does not
    // parse adds nothing to the map.
    std::unique_ptr<Message> entry(r->GetMessageFactory()->GetPrototype(entry_type)->New());
    if (auto err = SetValue(entry.get(), entry_type->map_key(), values[0], false)) {
      return InvalidArgumentError("parsing map key " + GoQuote(f->name()) + ": " + *err);
    }
    if (auto err = SetValue(entry.get(), entry_type->map_value(), values[1], false)) {
      return InvalidArgumentError("parsing map value " + GoQuote(f->name()) + ": " + *err);
    }
    r->AddMessage(m, f)->CopyFrom(*entry);
    return grpc::Status::OK;
  }
  if (f->is_repeated()) {
    for (const auto& v : values) {
      if (auto err = SetValue(m, f, v, true))
        return InvalidArgumentError("parsing list " + GoQuote(f->name()) + ": " + *err);
    }
    return grpc::Status::OK;
  }
  // A single field takes one value; a repeated key is an error rather than the last one winning.
  if (values.size() > 1) {
    return InvalidArgumentError("too many values for field " + GoQuote(f->name()) + ": " + ListValues(values));
  }
  if (auto err = SetValue(m, f, values[0], false)) {
    return InvalidArgumentError("parsing field " + GoQuote(f->name()) + ": " + *err);
  }
  return grpc::Status::OK;
}

// Keys are bound in the order of values, and those bound before a failure stay set in msg.
grpc::Status PopulateQueryParameters(Message* msg, const QueryValues& values, const FieldPathFilter& filter) {
  std::vector<std::string_view> path;
  for (const auto& [raw_key, raw_values] : values) {
    std::string_view key = raw_key;
    const std::vector<std::string>* vals = &raw_values;
    std::vector<std::string> with_subscript;
    // "k[x]" (the last "[" before a final "]"; no line breaks, as a regular expression's "." would have it).
    if (key.size() >= 2 && key.back() == ']' && key.find('\n') == std::string_view::npos) {
      // The search starts just before the final "]". For "labels[app]" (11 characters) open is 6,
      // so the subscript is the 11 - 6 - 2 = 3 characters "app" and key becomes "labels".
      size_t open = key.rfind('[', key.size() - 2);
      if (open != std::string_view::npos) {
        with_subscript.reserve(raw_values.size() + 1);
        // The subscript goes in front as an ordinary value, and the field's kind decides what it
        // means. A map reads it as the key, a list appends it, and for a single field "page[0]=5"
        // has two values and fails.
        with_subscript.emplace_back(key.substr(open + 1, key.size() - open - 2));
        with_subscript.insert(with_subscript.end(), raw_values.begin(), raw_values.end());
        vals = &with_subscript;
        key = key.substr(0, open);
      }
    }
    // The dots are split only after the subscript is gone, so "labels[a.b]" keeps "a.b" as one map
    // key. The views in path point into raw_key, which lives as long as values.
    path.clear();
    size_t pos = 0;
    while (true) {
      size_t dot = key.find('.', pos);
      path.push_back(key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    if (filter.HasCommonPrefix(path)) continue;
    grpc::Status st = PopulateFieldFromPath(msg, path, *vals);
    if (!st.ok()) return st;
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::gateway
