// Building blocks of the readers that fill records straight from JSON text with simdjson's
// On-Demand API (pkg/velero/json_decode.cc, pkg/kube/types.cc), shared so that both accept exactly
// the JSON that nlohmann-json's full parser accepts:
//
// - Skip walks a value that no record field takes and checks it whole, as the full parser checks
//   it (On-Demand alone would pass over it unchecked): keys and texts are unescaped, numbers
//   checked against the JSON grammar and for overflow as nlohmann-json checks them, literals
//   matched whole.
// - Whatever a reader cannot vouch for it refuses (Refuse, or a simdjson_error from simdjson
//   itself); the caller then decodes the text the old way, through a whole nlohmann-json tree,
//   which gives the error text (or the value, for the rare valid text a reader leaves to it).
// - ThreadReader: the calling thread's parser and padded text buffer, reused from text to text.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::jsontext {

namespace od = simdjson::ondemand;

// Thrown by a reader that leaves the text to the tree decoder.
struct Refused {};
[[noreturn]] void Refuse();

// Walks and checks a value no record takes.
void Skip(od::value value);

// The text of a number, refused unless it follows the JSON grammar; `integral` tells whether it
// has neither fraction nor exponent.
std::string_view NumberToken(od::value& value, bool& integral);

// An integral number that fits an int64 (nlohmann-json's integer); refused otherwise.
std::int64_t ReadInt64(od::value& value);

// A list, as from_json reads one: each element appended, a null one as a default value, any other
// filled by read_element(element, item). Before each element, stop() is asked whether the read must
// end (it is then refused).
struct NeverStop {
  bool operator()() const { return false; }
};
template <typename T, typename ReadElement, typename Stop = NeverStop>
void ReadArray(od::value& value, std::vector<T>& out, ReadElement&& read_element, Stop stop = {}) {
  od::array array = value.get_array();
  for (auto entry : array) {
    if (stop()) Refuse();
    od::value element = std::move(entry);
    T& item = out.emplace_back();
    if (bool(element.is_null())) continue;
    read_element(element, item);
  }
}

// Whether nothing but white space follows what has been read of the document.
bool AtEnd(od::document& document);

// The calling thread's parser and text buffer. A parser or buffer that grew past 1 MiB for a large
// text is let go after it (Trim), so that no thread keeps the memory.
class ThreadReader {
 public:
  static ThreadReader& Get();

  od::parser& parser() { return *parser_; }
  // `text` copied into the buffer with SIMDJSON_PADDING bytes after it.
  simdjson::padded_string_view Padded(std::string_view text);
  // `text` in place when its string has room for the padding, else Padded.
  simdjson::padded_string_view Padded(const std::string& text);
  void Trim();

  // The bytes that reading a text of `size` bytes copied by Padded would allocate for the parser's
  // buffers and the copy (0 when those held are large enough): what a caller that bounds its
  // memory takes ahead, since the parser makes its buffers at once (with the copy, about 6.7 times
  // the text).
  std::size_t GrowthFor(std::size_t size) const;

 private:
  std::unique_ptr<od::parser> parser_ = std::make_unique<od::parser>();
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace tarnix::jsontext
