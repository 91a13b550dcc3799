/*
 * Reads JSON through simdjson's on-demand parser and adds stricter checks. That parser looks at a
 * value only when it is read, so Skip visits values just to have them checked, while ReadInt64
 * checks the raw token before converting it. Both rely on NumberToken and ParseIntegral and throw
 * Refused when a rule is broken. ThreadReader gives each thread a reusable padded buffer and
 * parser, and Trim releases what a large text left behind.
 */
#include "pkg/jsontext/ondemand.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnix::jsontext {

void Refuse() { throw Refused{}; }

namespace {

// ---- numbers ------------------------------------------------------------------------------------

std::string_view TrimTrailingSpace(std::string_view token) {
  while (!token.empty() &&
         (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The number's text; refused unless it follows the JSON grammar
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. `integral` tells whether it has neither fraction
// nor exponent.
std::string_view NumberToken(od::value& value, bool& integral) {
  std::string_view token = TrimTrailingSpace(value.raw_json_token());
  std::size_t i = 0, n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i >= n) Refuse();
  if (token[i] == '0') {
    ++i;
  } else if (IsDigit(token[i])) {
    while (i < n && IsDigit(token[i])) ++i;
  } else {
    Refuse();
  }
  integral = true;
  if (i < n && token[i] == '.') {
    integral = false;
    ++i;
    if (i >= n || !IsDigit(token[i])) Refuse();
    while (i < n && IsDigit(token[i])) ++i;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (i >= n || !IsDigit(token[i])) Refuse();
    while (i < n && IsDigit(token[i])) ++i;
  }
  // Leftover text is refused. In "01" the zero ends the integer part, leaving i at 1 and n at 2,
  // so leading zeros fail here.
  if (i != n) Refuse();
  return token;
}

namespace {

// The integer of an integral token when it fits an int64 (a negative one) or a uint64.
bool ParseIntegral(std::string_view token, bool& negative, std::uint64_t& magnitude) {
  negative = !token.empty() && token.front() == '-';
  if (negative) token.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : token) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. With value at
    // 1844674407370955161 a digit 5 still fits and gives the uint64 maximum; a digit 6 lowers the
    // bound to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
  magnitude = value;
  return true;
}

// A number that nlohmann-json reads as a floating-point value must be finite there.
void CheckFloat(std::string_view token) {
  char buffer[128];
  std::unique_ptr<char[]> large;
  char* text = buffer;
  if (token.size() >= sizeof(buffer)) {
    large.reset(new char[token.size() + 1]);
    text = large.get();
  }
  std::memcpy(text, token.data(), token.size());
  text[token.size()] = '\0';
  if (!std::isfinite(std::strtod(text, nullptr))) Refuse();
}

// A number where any number may stand.
void CheckNumber(od::value& value) {
  bool integral = false;
  std::string_view token = NumberToken(value, integral);
  bool negative = false;
  std::uint64_t magnitude = 0;
  // An integer beyond uint64 falls through to the floating-point check: 18446744073709551616
  // passes there as finite, while 1e400 becomes infinite and is refused.
  if (integral && ParseIntegral(token, negative, magnitude)) return;
  CheckFloat(token);
}

}  // namespace

// Walks a value whole so that it is checked as the full parser checks it.
void Skip(od::value value) {
  switch (od::json_type(value.type())) {
    case od::json_type::object: {
      od::object object = value.get_object();
      for (auto entry : object) {
        od::field field = std::move(entry);
        // The key is unescaped only to have its escapes checked, and it is read before the value
        // because the parser moves forward only.
        std::string_view key = field.unescaped_key();
        (void)key;
        Skip(field.value());
      }
      break;
    }
    case od::json_type::array: {
      od::array array = value.get_array();
      for (auto entry : array) Skip(od::value(std::move(entry)));
      break;
    }
    case od::json_type::string: {
      std::string_view text = value.get_string();
      (void)text;
      break;
    }
    case od::json_type::number: CheckNumber(value); break;
    case od::json_type::boolean: {
      bool flag = value.get_bool();
      (void)flag;
      break;
    }
    case od::json_type::null:
      // The type is judged from the first character, so a misspelt token such as "nul" can get
      // this far.
      if (!bool(value.is_null())) Refuse();
      break;
  }
}

std::int64_t ReadInt64(od::value& value) {
  if (od::json_type(value.type()) != od::json_type::number) Refuse();
  bool integral = false;
  std::string_view token = NumberToken(value, integral);
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!integral || !ParseIntegral(token, negative, magnitude)) Refuse();
  if (negative) {
    // The magnitude 9223372036854775808 has no positive int64 to negate, so it is mapped to the
    // minimum directly.
    return magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               ? std::numeric_limits<std::int64_t>::min()
               : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) Refuse();
  return static_cast<std::int64_t>(magnitude);
}

// Tells whether text is left after the value; the answer means something only once the value has
// been consumed.
bool AtEnd(od::document& document) { return document.current_location().error() == simdjson::OUT_OF_BOUNDS; }

namespace {
constexpr std::size_t kKeptCapacity = 1 << 20;
}  // namespace

ThreadReader& ThreadReader::Get() {
  thread_local ThreadReader reader;
  return reader;
}

// Overwrites the thread's buffer, so views from an earlier call must no longer be in use. The text
// must not lie in that buffer, which may be freed before the copy.
simdjson::padded_string_view ThreadReader::Padded(std::string_view text) {
  const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (capacity_ < needed) {
    const std::size_t capacity = std::max<std::size_t>(needed, 4096);
    buffer_.reset(new char[capacity]);
    capacity_ = capacity;
  }
  std::memcpy(buffer_.get(), text.data(), text.size());
  std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer_.get(), text.size(), capacity_);
}

// When the spare capacity covers the padding, nothing is copied and the view points into text,
// which must then outlive it unchanged.
simdjson::padded_string_view ThreadReader::Padded(const std::string& text) {
  if (text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING) {
    return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
  }
  return Padded(std::string_view(text));
}

// Adds up what reading a text of this size would allocate, without allocating. With a padding of
// 64, 3000 bytes on a fresh reader count 4096 for the buffer, 5120 for strings and 12068 for
// indexes, plus the container stack. The buffer is counted even where Padded would not copy.
std::size_t ThreadReader::GrowthFor(std::size_t size) const {
  std::size_t bytes = 0;
  const std::size_t padded = size + simdjson::SIMDJSON_PADDING;
  if (capacity_ < padded) bytes += std::max<std::size_t>(padded, 4096);
  // A parser of capacity 0 may hold no buffers yet: it allocates even for an empty text.
  if (parser_->capacity() < size || parser_->capacity() == 0) {
    const auto round_up = [](std::size_t n) { return (n + 63) & ~std::size_t{63}; };
    bytes += round_up(5 * size / 3 + simdjson::SIMDJSON_PADDING);    // unescaped strings
    bytes += (round_up(size) + 9) * sizeof(std::uint32_t);           // structural indexes
    bytes += parser_->max_depth() * (sizeof(std::uint64_t) + 1);     // the open containers
  }
  return bytes;
}

// Call it only when no view or document still uses the parser or buffer, as either may be
// replaced. A capacity of exactly 1 MiB is kept.
void ThreadReader::Trim() {
  if (parser_->capacity() > kKeptCapacity) parser_ = std::make_unique<od::parser>();
  if (capacity_ > kKeptCapacity) {
    buffer_.reset();
    capacity_ = 0;
  }
}

}  // namespace tarnix::jsontext
