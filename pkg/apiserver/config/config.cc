/*
 * Finds the configuration file and turns it into a Config. TryLoadFromDirs walks the directories
 * and extensions in order, and the first file found decides alone. ParseConfigText hands its text
 * to the parser of its format; each one builds a JSON tree, which Normalize brings to one shape of
 * lower-case, nested keys. DecodeConfig then lets environment variables replace values in that
 * tree and converts the known keys into the record. Failures travel as a grpc::Status, and
 * exceptions of the parsing libraries are converted to one on the way.
 */
#include "pkg/apiserver/config/config.h"

#include <ini.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml.hpp>

#include "pkg/constants/constants.h"

namespace tarnix::apiserver::config {
namespace {

using json = nlohmann::json;

// Extensions in search order, each with the format that reads it.
constexpr std::pair<const char*, const char*> kExtensions[] = {
    {"json", "json"},        {"toml", "toml"},       {"yaml", "yaml"}, {"yml", "yaml"},   {"properties", "properties"},
    {"props", "properties"}, {"prop", "properties"}, {"hcl", "hcl"},   {"tfvars", "hcl"}, {"dotenv", "dotenv"},
    {"env", "dotenv"},       {"ini", "ini"},
};

grpc::Status ParseError(const std::string& text) { return UnknownError(text); }

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Inner blanks stay, and text made only of blanks gives an empty string, because the second loop
// stops at b.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Puts value under the dotted, lower-cased path of key in out (later keys win).
void SetPath(json& out, std::string_view key, json value) {
  // The node pointer descends one level per dot: "A.b.C" goes through "a" and "b" and stores the
  // value at "c". Missing levels are created on the way.
  json* node = &out;
  std::string_view rest = key;
  for (;;) {
    size_t dot = rest.find('.');
    std::string part = Lower(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*node)[part] = std::move(value);
      return;
    }
    json& child = (*node)[part];
    // A scalar or list in the middle of the path gives way to an object, so "a=1" followed by
    // "a.b=2" leaves only a.b.
    if (!child.is_object()) child = json::object();
    node = &child;
    rest = rest.substr(dot + 1);
  }
}

// Lower-cases every key and nests dotted keys.
json Normalize(const json& in) {
  // Rebuilds the tree from the inside out: each value is normalized before it is placed, so the
  // merge below compares keys that are lower-case already. Members come in the byte order of their
  // keys, not in file order, so of "Debug" and "debug" the second one wins.
  if (in.is_object()) {
    json out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it) {
      json value = Normalize(it.value());
      std::string key = it.key();
      // Merge a nested object into what an earlier key of another case put there.
      json* existing = nullptr;
      // Only an undotted key can merge here. A dotted key goes to SetPath, which replaces whatever
      // stands at the end of its path.
      if (key.find('.') == std::string::npos) {
        auto found = out.find(Lower(key));
        if (found != out.end()) existing = &*found;
      }
      if (existing != nullptr && existing->is_object() && value.is_object()) {
        // The flag makes the merge recursive: "A" holding x and "a" holding y end up as one "a"
        // with both. Without it, nested objects would be replaced whole.
        existing->update(value, true);
      } else {
        SetPath(out, key, std::move(value));
      }
    }
    return out;
  }
  if (in.is_array()) {
    // Lists are walked too, so objects inside them also get lower-case keys.
    json out = json::array();
    for (const auto& v : in) out.push_back(Normalize(v));
    return out;
  }
  return in;
}

// ---- YAML ----

json ScalarFromPlainYaml(const std::string& s) {
  // Tries null, boolean, integer and float in that order and keeps the text if none fits.
  // HclParser uses this function as well, for its bare words.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    // The whole text must be consumed for a match, so "12ab" stays text. The plus sign is stepped
    // over because from_chars does not accept one, and leading zeros are plain decimal: "010" is
    // 10.
    long long v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v, 10);
    if (r.ec == std::errc() && r.ptr == e && b != e) return v;
    // The prefixed forms are read after their two-character prefix: "0x1F" gives 31 and "0o17"
    // gives 15.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      r = std::from_chars(s.data() + 2, e, v, s[1] == 'x' ? 16 : 8);
      if (r.ec == std::errc() && r.ptr == e) return v;
    }
  }
  {
    // Reached by "1.5" and "1e3", and also by integers too large for long long, which therefore
    // become floats instead of failing.
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
  }
  return s;
}

// Converts recursively. Only plain scalars are given a type; a quoted "true" or "5" stays a
// string, and the decoders convert it later if the field needs that.
json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar:
      // A quoted or tagged scalar is text; a plain one is resolved like YAML 1.2's core schema.
      if (node.Tag() == "?") return ScalarFromPlainYaml(node.Scalar());
      return node.Scalar();
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      // A key that is itself a list or map makes as<std::string> throw, which ParseConfigText
      // turns into a parse error.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = FromYaml(kv.second);
      return out;
    }
  }
  return nullptr;
}

// ---- TOML ----

json FromToml(const toml::value& v) {
  // Maps each TOML type to its JSON counterpart, descending through arrays and tables. Keys are
  // copied as they are; lower-casing them is left to Normalize.
  switch (v.type()) {
    case toml::value_t::boolean: return v.as_boolean();
    case toml::value_t::integer: return static_cast<long long>(v.as_integer());
    case toml::value_t::floating: return v.as_floating();
    case toml::value_t::string: return v.as_string().str;
    case toml::value_t::array: {
      json out = json::array();
      for (const auto& item : v.as_array()) out.push_back(FromToml(item));
      return out;
    }
    case toml::value_t::table: {
      json out = json::object();
      for (const auto& [k, item] : v.as_table()) out[k] = FromToml(item);
      return out;
    }
    case toml::value_t::empty: return nullptr;
    default: {
      std::ostringstream ss;  // dates and times keep their TOML text
      ss << v;
      return ss.str();
    }
  }
}

// ---- properties: key=value / key: value / key value, # and ! comments, \ line continuation ----

std::string UnescapeProperties(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        unsigned code = 0;
        if (i + 4 < s.size() + 0 &&
            std::from_chars(s.data() + i + 1, s.data() + i + 5, code, 16).ptr == s.data() + i + 5) {
          i += 4;
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
        } else {
          out.push_back('u');
        }
        break;
      }
      // Any other escaped character stands for itself, which is how a key can contain '=', ':' or
      // a blank.
      default: out.push_back(c);
    }
  }
  return out;
}

json ParseProperties(std::string_view text) {
  // Physical lines are joined in `logical` until one ends without a continuation; then the joined
  // line is split into key and value and stored.
  json out = json::object();
  std::istringstream in{std::string(text)};
  std::string raw;
  std::string logical;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = logical.empty() ? Trim(raw) : std::string(Trim(raw));
    // Blank lines and comments are skipped only between entries. Within a continued entry, a line
    // that starts with '#' is part of the value.
    if (logical.empty() && (line.empty() || line[0] == '#' || line[0] == '!')) continue;
    // An odd number of trailing backslashes continues the line.
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    // An even number means the backslashes escape each other: a line ending in two of them is
    // complete and its value ends in one backslash.
    if (backslashes % 2 == 1) {
      logical += line.substr(0, line.size() - 1);
      continue;
    }
    logical += line;
    std::string_view l = logical;
    size_t i = 0;
    std::string key;
    while (i < l.size()) {
      char c = l[i];
      // An escaped character is copied together with its backslash, so an escaped '=' or ':' does
      // not end the key. The escape is resolved only after the split.
      if (c == '\\' && i + 1 < l.size()) {
        key.push_back(c);
        key.push_back(l[i + 1]);
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || std::isspace(static_cast<unsigned char>(c))) break;
      key.push_back(c);
      ++i;
    }
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    // At most one separator is consumed, so "k = =v" has the value "=v". With none, the blanks
    // alone separate key and value.
    if (i < l.size() && (l[i] == '=' || l[i] == ':')) ++i;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    std::string k = UnescapeProperties(key);
    if (!k.empty()) SetPath(out, k, UnescapeProperties(l.substr(i)));
    // Cleared last because `l` is a view into this string.
    logical.clear();
  }
  return out;
}

// ---- dotenv: [export] KEY=VALUE or KEY: VALUE, quoted values, # comments ----

StatusOr<json> ParseDotenv(std::string_view text) {
  // Works strictly line by line, so a quoted value has to close on the line where it opens. Every
  // value is stored as a string, and the decoders convert it where a field needs another type.
  json out = json::object();
  std::istringstream in{std::string(text)};
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = Trim(std::string_view(line).substr(7));
    size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos || sep == 0) {
      return ParseError("line " + std::to_string(lineno) + ": unexpected character in \"" + line + "\"");
    }
    std::string key = Trim(std::string_view(line).substr(0, sep));
    std::string rest = Trim(std::string_view(line).substr(sep + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char q = rest[0];
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // Text after the closing quote is ignored, which lets a comment follow a quoted value.
        if (c == q) {
          closed = true;
          break;
        }
        // Escapes count only within double quotes; within single quotes a backslash is an ordinary
        // character.
        if (q == '"' && c == '\\' && i + 1 < rest.size()) {
          char n = rest[++i];
          value.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return ParseError("line " + std::to_string(lineno) + ": unterminated quoted value");
    } else {
      // A comment in an unquoted value needs a blank before its '#', so "a#b" is kept whole.
      // Without a comment, hash is npos and substr takes everything.
      size_t hash = rest.find(" #");
      value = Trim(std::string_view(rest).substr(0, hash));
    }
    SetPath(out, key, value);
  }
  return out;
}

// ---- INI (libinih): [section] then name = value; a key of a section is section.name ----

StatusOr<json> ParseIni(std::string_view text) {
  json out = json::object();
  // libinih wants NUL-terminated text, which a string_view does not promise.
  std::string copy(text);
  // The lambda must stay without captures to convert to the C function pointer; the tree reaches
  // it through the user pointer instead.
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    json& tree = *static_cast<json*>(user);
    // SetPath splits dots in the section name too, so "server" under [IntegrationOptions.vorlan]
    // lands at integrationoptions.vorlan.server.
    std::string key = (section != nullptr && *section != '\0') ? std::string(section) + "." + name : name;
    SetPath(tree, key, value != nullptr ? std::string(value) : std::string());
    // Nonzero tells libinih that the entry was accepted; zero would be reported as an error on
    // this line.
    return 1;
  };
  // The result is 0 on success, the number of the first bad line when positive, and a read or
  // memory failure when negative.
  int rc = ini_parse_string(copy.c_str(), handler, &out);
  if (rc != 0) return ParseError(rc < 0 ? "cannot read the INI text" : "syntax error on line " + std::to_string(rc));
  return out;
}

// ---- HCL: attributes, nested blocks (with labels), lists, strings, numbers, booleans, comments ----

class HclParser {
 public:
  // A recursive-descent parser over a view of the text, which must outlive it. All methods share
  // the one read position and move it past what they consume. Use one instance per text, since
  // nothing rewinds the position.
  explicit HclParser(std::string_view text) : s_(text) {}

  StatusOr<json> ParseFile() {
    json out = json::object();
    TARNIX_RETURN_IF_ERROR(ParseBody(out, /*until_brace=*/false));
    return out;
  }

 private:
  // The column is counted in bytes from 1: position 12 on a line that starts at 10 is column 3.
  grpc::Status Error(const std::string& what) {
    return ParseError("At " + std::to_string(line_) + ":" + std::to_string(pos_ - line_start_ + 1) + ": " + what);
  }

  // Skips blanks and comments. With newlines false it stops in front of a line end, which is how
  // ParseBody requires the '=' or '{' on the line of its key.
  void SkipSpace(bool newlines) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        if (!newlines) return;
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        // A block comment is skipped whole in either mode, with its line ends counted for error
        // positions. One that is never closed runs to the end of the text.
        size_t end = s_.find("*/", pos_ + 2);
        size_t stop = end == std::string_view::npos ? s_.size() : end + 2;
        for (; pos_ < stop; ++pos_) {
          if (s_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
          }
        }
      } else {
        return;
      }
    }
  }

  // Includes '.' and '-', so a dotted key is read as one word and so are numbers such as -1.5.
  static bool IsIdent(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  // Must be called with the position on the opening quote. Characters are appended to out, so
  // callers pass an empty string.
  grpc::Status ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\n') return Error("newline in string");
      if (c == '\\' && pos_ < s_.size()) {
        char n = s_[pos_++];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        continue;
      }
      out.push_back(c);
    }
    if (pos_ >= s_.size()) return Error("unterminated string");
    ++pos_;
    return grpc::Status::OK;
  }

  grpc::Status ParseKey(std::string& out) {
    if (pos_ < s_.size() && s_[pos_] == '"') return ParseString(out);
    size_t start = pos_;
    while (pos_ < s_.size() && IsIdent(s_[pos_])) ++pos_;
    if (start == pos_) return Error(std::string("unexpected '") + (pos_ < s_.size() ? s_[pos_] : ' ') + "'");
    out.assign(s_.substr(start, pos_ - start));
    return grpc::Status::OK;
  }

  // Dispatches on the first character: string, heredoc, object, list, and otherwise a bare word.
  // The value may start on a later line than its '='.
  grpc::Status ParseValue(json& out) {
    SkipSpace(true);
    if (pos_ >= s_.size()) return Error("value expected");
    char c = s_[pos_];
    if (c == '"') {
      std::string v;
      TARNIX_RETURN_IF_ERROR(ParseString(v));
      out = v;
      return grpc::Status::OK;
    }
    if (c == '<' && s_.substr(pos_, 2) == "<<") {  // heredoc
      pos_ += 2;
      if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
      size_t eol = s_.find('\n', pos_);
      if (eol == std::string_view::npos) return Error("heredoc without body");
      // The rest of the opening line is the marker. The body runs to the first line equal to it
      // after trimming, so the closing marker may be indented. Each body line keeps its line end:
      // one line "a" gives "a" plus a newline.
      std::string marker = Trim(s_.substr(pos_, eol - pos_));
      pos_ = eol + 1;
      std::string body;
      for (;;) {
        size_t next = s_.find('\n', pos_);
        std::string_view l = s_.substr(pos_, next == std::string_view::npos ? s_.size() - pos_ : next - pos_);
        ++line_;
        if (Trim(l) == marker) {
          // Stops on the line end after the marker, not past it, so that SkipSpace counts that
          // line.
          pos_ = next == std::string_view::npos ? s_.size() : next;
          line_start_ = pos_;
          out = body;
          return grpc::Status::OK;
        }
        if (next == std::string_view::npos) return Error("heredoc not terminated");
        body.append(l);
        body.push_back('\n');
        pos_ = next + 1;
      }
    }
    if (c == '{') {
      ++pos_;
      out = json::object();
      return ParseBody(out, true);
    }
    if (c == '[') {
      ++pos_;
      out = json::array();
      for (;;) {
        SkipSpace(true);
        // Checked before each item, which permits both an empty list and a comma after the last
        // item.
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return grpc::Status::OK;
        }
        json item;
        TARNIX_RETURN_IF_ERROR(ParseValue(item));
        out.push_back(std::move(item));
        SkipSpace(true);
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
        } else if (pos_ >= s_.size() || s_[pos_] != ']') {
          return Error("expected ',' or ']' in list");
        }
      }
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (IsIdent(s_[pos_]) || s_[pos_] == '+')) ++pos_;
    std::string word(s_.substr(start, pos_ - start));
    if (word == "true") {
      out = true;
    } else if (word == "false") {
      out = false;
    } else {
      json v = ScalarFromPlainYaml(word);
      // Only numbers pass besides true and false. Text has to be quoted, and a bare null is
      // refused as well.
      if (!v.is_number()) return Error(word.empty() ? std::string("unexpected '") + c + "'" : "unknown token " + word);
      out = v;
    }
    return grpc::Status::OK;
  }

  // Reads entries into out until the closing brace, which it consumes, or until the end of the
  // text at file level. Each of the two ends is an error in the other's place.
  grpc::Status ParseBody(json& out, bool until_brace) {
    for (;;) {
      SkipSpace(true);
      if (pos_ >= s_.size()) {
        if (until_brace) return Error("expected '}'");
        return grpc::Status::OK;
      }
      if (s_[pos_] == '}') {
        if (!until_brace) return Error("unexpected '}'");
        ++pos_;
        return grpc::Status::OK;
      }
      // Commas between entries are optional, so both block bodies and one-line objects such as { a
      // = 1, b = 2 } are read here.
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // The first element is the entry's key; the labels of a block are appended after it and
      // become further levels.
      std::vector<std::string> keys(1);
      TARNIX_RETURN_IF_ERROR(ParseKey(keys[0]));
      SkipSpace(false);
      json value;
      if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) {
        ++pos_;
        TARNIX_RETURN_IF_ERROR(ParseValue(value));
      } else {
        // A block, possibly labelled: key "label" ... { body }
        while (pos_ < s_.size() && s_[pos_] == '"') {
          keys.emplace_back();
          TARNIX_RETURN_IF_ERROR(ParseString(keys.back()));
          SkipSpace(false);
        }
        if (pos_ >= s_.size() || s_[pos_] != '{') return Error("expected '=' or '{' after key " + keys[0]);
        ++pos_;
        value = json::object();
        TARNIX_RETURN_IF_ERROR(ParseBody(value, true));
      }
      // Labels nest: a "b" { ... } is a.b.
      json* node = &out;
      for (size_t i = 0; i + 1 < keys.size(); ++i) {
        json& child = (*node)[keys[i]];
        if (!child.is_object()) child = json::object();
        node = &child;
      }
      json& slot = (*node)[keys.back()];
      // Repeated blocks merge recursively: "a { x = 1 }" and "a { y = 2 }" give one "a" with both.
      // For anything but two objects, the later entry replaces the earlier.
      if (slot.is_object() && value.is_object()) {
        slot.update(value, true);
      } else {
        slot = std::move(value);
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  // Offset of the first byte of the current line, which Error subtracts to get the column. It has
  // to move together with line_.
  size_t line_start_ = 0;
};

// ---- decoding into the record ----

std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "map";
    case json::value_t::array: return "list";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    default: return "null";
  }
}

// Child of an object by lower-cased key; null when absent or null.
const json* Child(const json& obj, const char* key) {
  // Relies on the keys having been lower-cased by Normalize. Since null counts as absent, a key
  // written without a value leaves the field's default in place. The pointer is into the tree and
  // valid only while that is unchanged.
  auto it = obj.find(Lower(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts more than booleans because environment variables and the properties, dotenv and INI
// formats deliver strings. Numbers are true unless zero.
grpc::Status DecodeBool(const json& v, const std::string& name, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.get<long long>() != 0;
  } else if (v.is_number_float()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    const std::string& s = v.get_ref<const std::string&>();
    // Only the listed spellings match: "yes" or "tRue" is an error, while an empty string means
    // false.
    for (const char* t : kTrue) {
      if (s == t) {
        out = true;
        return grpc::Status::OK;
      }
    }
    for (const char* f : kFalse) {
      if (s == f) {
        out = false;
        return grpc::Status::OK;
      }
    }
    if (!s.empty()) return UnknownError("cannot parse '" + name + "' as bool: \"" + s + "\" is not a boolean");
    out = false;
  } else {
    return UnknownError("'" + name + "' expected type 'bool', got unconvertible type '" + KindName(v) + "'");
  }
  return grpc::Status::OK;
}

// Scalars are converted to text, so an unquoted 8080 in a YAML file becomes "8080". Lists and maps
// are refused.
grpc::Status DecodeString(const json& v, const std::string& name, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "1" : "0";
  } else if (v.is_number_integer()) {
    out = std::to_string(v.get<long long>());
  } else if (v.is_number_unsigned()) {
    out = std::to_string(v.get<unsigned long long>());
  } else if (v.is_number_float()) {
    char buf[64];
    // Without a format, to_chars writes the shortest text that reads back as the same double, so
    // 1.5 gives "1.5".
    auto r = std::to_chars(buf, buf + sizeof(buf), v.get<double>());
    out.assign(buf, r.ptr);
  } else {
    return UnknownError("'" + name + "' expected type 'string', got unconvertible type '" + KindName(v) + "'");
  }
  return grpc::Status::OK;
}

// Needed before Child is asked: a lookup in something that is not an object just finds nothing, so
// a misplaced scalar would pass for missing settings.
grpc::Status ExpectMap(const json& v, const std::string& name) {
  if (v.is_object()) return grpc::Status::OK;
  return UnknownError("'" + name + "' expected a map, got '" + KindName(v) + "'");
}

// Replaces every leaf of the tree whose TARNIX_... variable is set and not empty.
void ApplyEnv(json& node, const std::string& path, const EnvLookup& env) {
  if (node.is_object() && !path.empty() && node.empty()) return;
  // Walks only the keys present in the tree. A variable can replace a value from the file but
  // cannot add a key that the file leaves out.
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      ApplyEnv(it.value(), path.empty() ? it.key() : path + "." + it.key(), env);
    }
    return;
  }
  // The path integrationoptions.vorlan.server gives the prefix followed by
  // _INTEGRATIONOPTIONS_VORLAN_SERVER.
  std::string name = std::string(constants::kConfigEnvPrefix) + "_";
  for (char c : path) name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const char* value = env(name.c_str());
  // The new value is a string whatever the old type was; the decoders turn it into the field's
  // type.
  if (value != nullptr && *value != '\0') node = std::string(value);
}

StatusOr<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return UnknownError("open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  // For an empty file this sets the failure flag on ss and not on in, so the result is an empty
  // string and no error.
  ss << in.rdbuf();
  if (in.bad()) return UnknownError("read " + path.string() + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

StatusOr<json> ParseConfigText(std::string_view text, std::string_view format) {
  json tree;
  // The JSON, YAML and TOML libraries report bad input by throwing; the handler below turns that
  // into a status, as the parsers of this file return.
  try {
    if (format == "json") {
      tree = json::parse(text);
    } else if (format == "yaml") {
      tree = FromYaml(YAML::Load(std::string(text)));
    } else if (format == "toml") {
      std::istringstream in{std::string(text)};
      // The name only labels the source in the library's error messages; no such file is opened.
      tree = FromToml(toml::parse(in, "tarnix.toml"));
    } else if (format == "properties") {
      tree = ParseProperties(text);
    } else if (format == "hcl") {
      TARNIX_ASSIGN_OR_RETURN(tree, HclParser(text).ParseFile());
    } else if (format == "dotenv") {
      TARNIX_ASSIGN_OR_RETURN(tree, ParseDotenv(text));
    } else if (format == "ini") {
      TARNIX_ASSIGN_OR_RETURN(tree, ParseIni(text));
    } else {
      return ParseError("unsupported configuration format \"" + std::string(format) + "\"");
    }
  } catch (const std::exception& e) {
    return ParseError(e.what());
  }
  if (tree.is_null()) tree = json::object();  // an empty document
  if (!tree.is_object()) return ParseError("the configuration is not a map of keys (got " + KindName(tree) + ")");
  return Normalize(tree);
}

StatusOr<Config> DecodeConfig(json tree, const EnvLookup& env) {
  // Done before any decoding, so a variable wins over the file. The tree is taken by value because
  // this step edits it.
  ApplyEnv(tree, "", env);
  Config cfg;
  // Each absent key leaves the default of its field in cfg, and keys not asked for here are
  // ignored.
  if (const json* v = Child(tree, "debug")) TARNIX_RETURN_IF_ERROR(DecodeBool(*v, "debug", cfg.Debug));
  if (const json* io = Child(tree, "IntegrationOptions")) {
    TARNIX_RETURN_IF_ERROR(ExpectMap(*io, "IntegrationOptions"));
    if (const json* vorlan = Child(*io, "vorlan")) {
      TARNIX_RETURN_IF_ERROR(ExpectMap(*vorlan, "IntegrationOptions.vorlan"));
      auto& vo = cfg.IntegrationOptions.Vorlan;
      if (const json* s = Child(*vorlan, "server")) {
        TARNIX_RETURN_IF_ERROR(DecodeString(*s, "IntegrationOptions.vorlan.server", vo.Server));
      }
      if (const json* s = Child(*vorlan, "ingressServer")) {
        TARNIX_RETURN_IF_ERROR(DecodeString(*s, "IntegrationOptions.vorlan.ingressServer", vo.IngressServer));
      }
    }
  }
  return cfg;
}

StatusOr<Config> TryLoadFromDirs(const std::vector<std::string>& dirs, const EnvLookup& env) {
  // The directory ranks above the extension: a yaml file in the first directory is taken before a
  // json file in the second. Files are never combined, and one that cannot be read or parsed ends
  // the search with an error.
  for (const auto& dir : dirs) {
    for (const auto& [ext, format] : kExtensions) {
      std::filesystem::path path = std::filesystem::path(dir) / (std::string(constants::kConfigName) + "." + ext);
      std::error_code ec;
      // The error_code overloads keep these checks from throwing; a path that cannot be examined
      // counts as absent.
      if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) continue;
      auto text = ReadWholeFile(path);
      if (!text.ok()) return UnknownError("error parsing configuration file " + text.status().error_message());
      auto tree = ParseConfigText(*text, format);
      if (!tree.ok()) return UnknownError("error parsing configuration file " + tree.status().error_message());
      return DecodeConfig(std::move(*tree), env);
    }
  }
  std::string searched;
  for (const auto& d : dirs) searched += (searched.empty() ? "" : ", ") + d;
  // A code of its own lets callers tell a missing configuration from a broken one.
  return grpc::Status(grpc::StatusCode::NOT_FOUND,
                      "Config File \"" + std::string(constants::kConfigName) + "\" Not Found in [" + searched + "]");
}

StatusOr<Config> TryLoadFromDisk() {
  std::vector<std::string> dirs = {constants::kConfigSystemDir};
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be determined, only the system directory is searched.
  if (!ec) dirs.push_back(cwd.string());
  return TryLoadFromDirs(dirs, [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

}  // namespace tarnix::apiserver::config
