// The body decoder on a message of every field kind (built at run time from its descriptor) and on
// the API's CreateBackupRequest: what it accepts reads as protobuf's own JSON parser reads it, what
// it refuses names the field or the byte.
#include "pkg/gateway/json_reader.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "testsupport/gateway/kinds_message.h"
#include "testsupport/status_matchers.h"

namespace tarnix::gateway {
namespace {
using ::tarnix::testing::StatusIs;

using google::protobuf::Message;

// Holds the prototype that the body tests decode into. The message type is built at run time, so
// there is no generated class to name and the tests reach it only through the generic Message
// interface. googletest makes a new fixture object for each TEST_F, but the message pointed to is
// owned elsewhere and must outlive the test.
class JsonReaderTest : public ::testing::Test {
 protected:
  // Const because it serves only as a factory: the helpers call New() on it for an empty message
  // of the same type and never decode into the prototype itself.
  const Message* kinds_ = &testsupport::gateway::KindsPrototype();
};

// What protobuf's own parser (unknown fields ignored) makes of the first JSON value of body, in
// text format; nothing when it refuses it.
std::optional<std::string> ProtobufReading(const Message& prototype, std::string_view body) {
  std::unique_ptr<Message> m(prototype.New());
  google::protobuf::util::JsonParseOptions options;
  // The tables hold keys the message does not declare, such as "unknown" and "Text". Without this
  // option protobuf's parser would refuse those bodies, the result would be nullopt, and the
  // comparison in ExpectAccepted would fail.
  options.ignore_unknown_fields = true;
  // Protobuf's parser refuses text after the value, while the decoder under test reads only the
  // first value, so the body is cut before it is handed over. For {"text": "x"} {"text": "y"} the
  // length is 13 and the second object is dropped. An unfinished value gives npos, and substr then
  // passes the whole body on.
  const size_t length = FirstJsonValueLength(body);
  if (!google::protobuf::util::JsonStringToMessage(std::string(body.substr(0, length)), m.get(), options).ok()) {
    return std::nullopt;
  }
  // Comparing text rather than messages lets NaN match NaN, which a comparison of the
  // floating-point values would not. Fields without presence that hold zero are not printed, so a
  // body that sets only such zeros reads as an empty string.
  return m->ShortDebugString();
}

// One body and the single reading expected of both parsers. Map entries are written in key order,
// not body order: the color_map case gives k, j, n and expects j, k, n. An empty message means
// that nothing printable was set.
struct Accepted {
  std::string body;
  std::string message;  // text format
};

// Checks each body twice against the same text: once as read by DecodeJsonBody, once as read by
// protobuf's own parser. A body on which the two differ therefore cannot go in an Accepted table,
// and neither can one that protobuf refuses, since nullopt equals no string.
void ExpectAccepted(const Message& prototype, const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    // All cases fail on the same source lines, so the body is attached to the failure output to
    // tell them apart.
    SCOPED_TRACE(c.body);
    // A new message for each case, so that fields set by an earlier body cannot show up in the
    // text of a later one.
    std::unique_ptr<Message> m(prototype.New());
    grpc::Status status = DecodeJsonBody(c.body, m.get());
    // ASSERT returns from this helper on failure, so the first refused body ends its table and
    // later cases do not run. The EXPECT checks below let the loop go on.
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(m->ShortDebugString(), c.message);
    EXPECT_EQ(ProtobufReading(prototype, c.body), c.message) << "protobuf's parser reads it otherwise";
  }
}

// Many values sit on an edge where a shortcut would show. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so an i64 read by way of a double would come out as a neighbour. The string
// "1e-400" underflows to zero and d is not printed, whereas the string "1e400" is in the refused
// table. -0.0 keeps its sign and prints as -0, but -0 prints nothing.
TEST_F(JsonReaderTest, AcceptedBodiesReadAsProtobufsParserReadsThem) {
  const std::vector<Accepted> cases = {
      // Names: proto or JSON name; anything else is an unknown field, ignored with its value.
      {R"({"int_map": {"1": "a"}, "APIGroup": "g", "apiGroup": "x", "Text": "y"})",
       R"(int_map { key: 1 value: "a" } APIGroup: "g")"},
      {R"({"intMap": {"-1": "a", "+2": "b", "03": "c"}})",
       R"(int_map { key: -1 value: "a" } int_map { key: 2 value: "b" } int_map { key: 3 value: "c" })"},
      {R"({"t\u0065xt": "caf\u00e9 \ud83d\ude01 \/\"\\"})", "text: \"caf\\303\\251 \\360\\237\\230\\201 /\\\"\\\\\""},
      {R"({"unknown": {"deep": [1, -2.5e-3, 123456789012345678901234567890, {"x": null}, true, "\u0000"]}})", ""},
      // 64-bit integers from strings and numbers, exactly.
      {R"({"i64": 9007199254740993, "u64": "18446744073709551615", "fx64": 18446744073709551615})",
       "i64: 9007199254740993 u64: 18446744073709551615 fx64: 18446744073709551615"},
      {R"({"i64": "-9223372036854775808"})", "i64: -9223372036854775808"},
      {R"({"i64": -9223372036854775808})", "i64: -9223372036854775808"},
      {R"({"i64": "+12", "i64s": ["1", 2, 3e0, "-0"]})", "i64: 12 i64s: 1 i64s: 2 i64s: 3 i64s: 0"},
      {R"({"i64": 9.007199254740992e15})", "i64: 9007199254740992"},
      // 32-bit integers from numbers (integral ones with a fraction or exponent too) and strings.
      {R"({"i32": 1e5, "u32": 4.294967295e9, "s32": "-2147483648"})", "i32: 100000 u32: 4294967295 s32: -2147483648"},
      {R"({"i32": 100000.000, "u32": "0004294967295"})", "i32: 100000 u32: 4294967295"},
      {R"({"i32": "2\u003147483647", "u32": -0})", "i32: 2147483647"},
      // Floats and doubles.
      {R"({"f": "NaN", "d": "-Infinity"})", "f: nan d: -inf"},
      {R"({"f": 3.4028235e38, "d": "1e-400"})", "f: 3.40282347e+38"},
      {R"({"f": "-1.5", "d": ".5"})", "f: -1.5 d: 0.5"},
      {R"({"d": -0.0})", "d: -0"},
      {R"({"d": -0})", ""},
      {R"({"d": 1.7976931348623157e308, "f": 1e-50})", "d: 1.7976931348623157e+308"},
      {R"({"d": 12345678901234567890})", "d: 1.2345678901234567e+19"},
      {R"({"f": 9007199791611905})", "f: 9.0072e+15"},  // 2^53 + 2^29 + 1, rounded once: up to 2^53 + 2^30
      // Bytes in either Base64 alphabet, padded or not.
      {R"({"raw": "AQI="})", R"(raw: "\001\002")"},
      {R"({"raw": "AQI"})", R"(raw: "\001\002")"},
      {R"({"raw": "-w"})", R"(raw: "\373")"},
      {R"({"raw": "+w=="})", R"(raw: "\373")"},
      {R"({"raw": ""})", ""},
      // Enums by name or number; a name the enum does not declare is ignored.
      {R"({"color": "GREEN", "colors": ["GREEN", 7, "NOPE", "1", -1]})",
       "color: GREEN colors: GREEN colors: 7 colors: GREEN colors: -1"},
      {R"({"color": "NOPE"})", ""},
      {R"({"color": 1.0})", "color: GREEN"},
      {R"({"color": "7"})", ""},
      {R"({"color_map": {"k": "NOPE", "j": "GREEN", "n": 5}})",
       R"(color_map { key: "j" value: GREEN } color_map { key: "k" value: RED } color_map { key: "n" value: 5 })"},
      // null leaves a field unset; a later null leaves the earlier value.
      {R"({"text": null, "child": null, "colors": null, "labels": null, "wrapped": null, "flag": null, "c": 5})",
       "c: 5"},
      {R"({"text": "a", "text": null, "a": null, "c": 5})", R"(text: "a" c: 5)"},
      {R"({"opt": 0})", "opt: 0"},
      // Messages, lists, maps, wrappers.
      {R"({"child": {"child": {"text": "deep"}}, "children": [{}, {"flag": true}]})",
       R"(child { child { text: "deep" } } children { } children { flag: true })"},
      {R"({"labels": {"": "e", "k": "v"}, "bool_map": {"true": 1, "false": 0}})",
       R"(labels { key: "" value: "e" } labels { key: "k" value: "v" } bool_map { key: false value: 0 } )"
       R"(bool_map { key: true value: 1 })"},
      {R"({"wrapped": "7"})", "wrapped { value: 7 }"},
      {R"({"wrapped": 0})", "wrapped { }"},
      {R"({"doubles": [1, "2.5", "NaN", -1e-3]})", "doubles: 1 doubles: 2.5 doubles: nan doubles: -0.001"},
      // The other well-known types, in their own forms.
      {R"({"when": "2024-06-01T00:00:00.5Z"})", "when { seconds: 1717200000 nanos: 500000000 }"},
      {R"({"value": null, "values": [null, 1, "x"]})",
       R"(value { null_value: NULL_VALUE } values { null_value: NULL_VALUE } values { number_value: 1 } )"
       R"(values { string_value: "x" })"},
      {R"({"value": {"a": [true, {}], "b": null}})",
       R"(value { struct_value { fields { key: "a" value { list_value { values { bool_value: true } )"
       R"(values { struct_value { } } } } } fields { key: "b" value { null_value: NULL_VALUE } } } })"},
      // Only the first value is read.
      {R"({"text": "x"} {"text": "y"})", R"(text: "x")"},
      {"{\"text\": \"x\"}, 'not read' \x01\xff", R"(text: "x")"},
      {"\r\n\t {}", ""},
  };
  ExpectAccepted(*kinds_, cases);
}

// The same check on a compiled-in type, with real nesting and both name styles mixed in one object
// (storage_location beside includedNamespaces). Output follows the order of the message's fields,
// so included_namespaces prints first although the body gives it later. The unknown enum name
// "Sometimes" leaves on_error unset, yet the exec message around it stays present and prints as
// exec { }.
TEST_F(JsonReaderTest, AcceptedRequestsOfTheApi) {
  const std::vector<Accepted> cases = {
      {R"({"cluster": "c1", "backup": {"metadata": {"name": "b", "labels": {"k": "v"}},
          "spec": {"storage_location": "a", "includedNamespaces": ["x", "y"], "ttl": "3600",
                   "csiSnapshotTimeout": 6e2, "snapshotVolumes": true,
                   "hooks": {"resources": [{"preHooks": [{"exec": {"onError": "Fail", "timeout": 30}}]}]}}}})",
       R"(cluster: "c1" backup { metadata { name: "b" labels { key: "k" value: "v" } } spec { included_namespaces: "x" )"
       R"(included_namespaces: "y" snapshot_volumes: true ttl: 3600 hooks { resources { pre_hooks { exec { )"
       R"(on_error: Fail timeout: 30 } } } } storage_location: "a" csi_snapshot_timeout: 600 } })"},
      {R"({"backup": {"spec": {"hooks": {"resources": [{"preHooks": [{"exec": {"onError": "Sometimes"}}]}]}},
          "status": {"phase": 6}}})",
       "backup { spec { hooks { resources { pre_hooks { exec { } } } } } status { phase: Completed } }"},
  };
  // The default instance plays the part of kinds_ here: it is only asked for its type through
  // New().
  ExpectAccepted(::tarnix::io::api::velero::v1alpha1::CreateBackupRequest::default_instance(), cases);
}

// One body and the error text it must produce. Syntax errors give a zero-based byte offset. Errors
// of meaning give a path to the value, such as child.child, data[1] or labels["k"], or "body" for
// the outermost value.
struct Refused {
  std::string body;
  std::string error;
};

// Checks the status code and the error text only. What a refused body leaves behind in the message
// is not looked at, so these tests promise nothing about partly filled messages.
void ExpectRefused(const Message& prototype, const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::unique_ptr<Message> m(prototype.New());
    EXPECT_THAT(DecodeJsonBody(c.body, m.get()), StatusIs(grpc::StatusCode::INVALID_ARGUMENT, c.error));
  }
}

// The byte reported depends on the error. A control character or bad UTF-8 is given at its own
// position: in {"text": "a<tab>b"} the tab is byte 11. A bad escape is given at the opening quote
// of its string, byte 9 for {"text": "\x"}, and a malformed number or literal at its first byte.
TEST_F(JsonReaderTest, RefusedBodiesSayWhatAndWhere) {
  // Duplicates are judged by the field, not by its spelling, so int_map and intMap collide, and an
  // ignored enum name still counts as given. A null does not count, so in {"c": 1, "a": null, "a":
  // "x"} only the last entry conflicts, and with c. Integers with an exponent have a tighter limit
  // than their type: 9.007199254740992e15 is accepted for i64 but 1e18 is not. In the nesting case
  // the outer object is level 1 and the lists start at byte 12, so the hundredth is level 101, at
  // byte 12 + 99 = 111.
  const std::vector<Refused> cases = {
      // Not JSON.
      {R"({'text': "a"})", R"(invalid JSON at byte 1: unexpected "'" (strings and keys take double quotes))"},
      {R"({"text": 'a'})", R"(invalid JSON at byte 9: unexpected "'" (strings and keys take double quotes))"},
      {R"({'a':'}'})", R"(invalid JSON at byte 1: unexpected "'" (strings and keys take double quotes))"},
      {R"({text: "a"})", "invalid JSON at byte 1: unexpected 't'"},
      {R"({"text": "a",})", "invalid JSON at byte 13: unexpected '}'"},
      {R"({"data": ["a",]})", "invalid JSON at byte 14: unexpected ']'"},
      {R"({"data": ["a" "b"]})", "invalid JSON at byte 14: unexpected '\"'"},
      {R"({"i32": 1 "u32": 2})", "invalid JSON at byte 10: unexpected '\"'"},
      {R"({"i32": 1])", "invalid JSON at byte 9: unexpected ']'"},
      {R"({"data": ["a"}, "text": "b"})", "invalid JSON at byte 13: unexpected '}'"},
      {"\xef\xbb\xbf{}", "invalid JSON at byte 0: unexpected byte 0xEF"},
      {"{\"text\": \"a\tb\"}", "invalid JSON at byte 11: control character 0x09 in a string (write it escaped)"},
      {"{\"text\": \"a\x01\"}", "invalid JSON at byte 11: control character 0x01 in a string (write it escaped)"},
      {"{\"text\": \"caf\xc3\"}", "invalid JSON at byte 13: invalid UTF-8"},
      {R"({"text": "\x"})", "invalid JSON at byte 9: invalid escape in a string"},
      {R"({"text": "\ud800"})", "invalid JSON at byte 9: invalid escape in a string"},
      {R"({"te\qxt": 1})", "invalid JSON at byte 1: invalid escape in a string"},
      {R"({"flag": tru})", "invalid JSON at byte 9: unknown literal"},
      {R"({"text": nul})", "invalid JSON at byte 9: unknown literal"},
      {R"({"d": NaN})", "invalid JSON at byte 6: unexpected 'N'"},
      {R"({"i32": 01})", "invalid JSON at byte 8: malformed number"},
      {R"({"i32": +1})", "invalid JSON at byte 8: unexpected '+'"},
      {R"({"unknown": 1.})", "invalid JSON at byte 12: malformed number"},
      {R"({"unknown": 1e400})", "invalid JSON at byte 12: number out of range"},
      {R"({"unknown": [{"x": tru}]})", "invalid JSON at byte 19: unknown literal"},
      {R"({"text": "open)", "unexpected EOF"},
      {R"({"child": {"text": "a"})", "unexpected EOF"},
      {std::string(R"({"unknown": )") + std::string(100, '[') + std::string(100, ']') + "}",
       "invalid JSON at byte 111: nested deeper than 100 levels"},
      // Not a message.
      {"[1]", "body: expected an object, got a list"},
      {"null", "body: expected an object, got null"},
      {R"("text")", "body: expected an object, got a string"},
      {R"({"": 1})", "body: a field name is empty"},
      {R"({"child": {"": {}}})", "field child: a field name is empty"},
      // Given twice.
      {R"({"text": "a", "text": "b"})", "field text: given twice"},
      {R"({"int_map": {}, "intMap": {"1": "a"}})", "field intMap: given twice (int_map and intMap name one field)"},
      {R"({"child": {"text": "a"}, "child": {"flag": true}})", "field child: given twice"},
      {R"({"data": ["a"], "data": ["b"]})", "field data: given twice"},
      {R"({"color": "NOPE", "color": "RED"})", "field color: given twice"},
      {R"({"a": "x", "c": 1})", "field c: oneof choice already has a"},
      {R"({"c": 1, "a": null, "a": "x"})", "field a: oneof choice already has c"},
      {R"({"opt": 1, "opt": 2})", "field opt: given twice"},
      // null inside lists and maps.
      {R"({"data": ["a", null, "b"]})", "field data[1]: null is not allowed in a list"},
      {R"({"children": [{}, null]})", "field children[1]: null is not allowed in a list"},
      {R"({"labels": {"k": null}})", R"(field labels["k"]: null is not allowed as a map value)"},
      // Values of the wrong kind.
      {R"({"flag": "true"})", "field flag: expected true or false, got a string"},
      {R"({"flag": 1})", "field flag: expected true or false, got a number"},
      {R"({"text": 5})", "field text: expected a string, got a number"},
      {R"({"data": "abc"})", "field data: expected a list, got a string"},
      {R"({"data": [["a"]]})", "field data[0]: expected a string, got a list"},
      {R"({"children": {}})", "field children: expected a list, got an object"},
      {R"({"child": []})", "field child: expected an object, got a list"},
      {R"({"child": {"child": "x"}})", "field child.child: expected an object, got a string"},
      {R"({"labels": []})", "field labels: expected an object, got a list"},
      {R"({"labels": {"k": 1}})", R"(field labels["k"]: expected a string, got a number)"},
      {R"({"wrapped": {"value": 7}})", "field wrapped: expected an integer, got an object"},
      {R"({"color": true})", "field color: expected an enum name or number, got a boolean"},
      {R"({"raw": 5})", "field raw: expected a Base64 string, got a number"},
      // Numbers.
      {R"({"i32": 1.5})", "field i32: expected an integer, got 1.5"},
      {R"({"i32": 2147483648})", "field i32: 2147483648 is out of range for int32"},
      {R"({"i32": "2147483648"})", R"(field i32: "2147483648" is out of range for int32)"},
      {R"({"i32": " 1"})", R"(field i32: expected an integer, got " 1")"},
      {R"({"i32": "1e5"})", R"(field i32: expected an integer, got "1e5")"},
      {R"({"u32": -1})", "field u32: -1 is out of range for uint32"},
      {R"({"u64": "-0"})", R"(field u64: expected an integer, got "-0")"},
      {R"({"i64": "0.5"})", R"(field i64: expected an integer, got "0.5")"},
      {R"({"i64": 9223372036854775808})", "field i64: 9223372036854775808 is out of range for int64"},
      {R"({"i64": 1e18})", "field i64: 1e18 is out of range for int64"},
      {R"({"i64s": [1, true]})", "field i64s[1]: expected an integer, got a boolean"},
      {R"({"f": 3.5e38})", "field f: 3.5e38 is out of range for float"},
      {R"({"f": "3.5e38"})", R"(field f: "3.5e38" is out of range for float)"},
      {R"({"d": "1e400"})", R"(field d: "1e400" is out of range for double)"},
      {R"({"d": "0x10"})", R"(field d: expected a number, got "0x10")"},
      {R"({"d": "inf"})", R"(field d: expected a number, got "inf")"},
      {R"({"color": 1.5})", "field color: expected an integer, got 1.5"},
      // The other well-known types: JSON checked here, the form by protobuf.
      {R"({"when": "yesterday"})", "field when: not a valid google.protobuf.Timestamp"},
      {R"({"when": 'x'})", R"(invalid JSON at byte 9: unexpected "'" (strings and keys take double quotes))"},
      {R"({"value": {"a": 1, "a": 2}})", "field value: not a valid google.protobuf.Value"},
      {R"({"value": [1,]})", "invalid JSON at byte 13: unexpected ']'"},
      {R"({"value": 1, "value": 2})", "field value: given twice"},
      {R"({"values": null})",
       "field values: null for a list of google.protobuf.Value is ambiguous: write [] or [null]"},
      // Bytes.
      {R"({"raw": "QUJ"})", "field raw: not valid Base64"},
      {R"({"raw": "+_8A"})", "field raw: not valid Base64"},
      {R"({"raw": "AQ="})", "field raw: not valid Base64"},
      {R"({"raw": "AQ I="})", "field raw: not valid Base64"},
      // Map keys.
      {R"({"int_map": {"x": "a"}})", R"(field int_map["x"]: map key is not a valid int32)"},
      {R"({"int_map": {"1": "a", "01": "b"}})", R"(field int_map["01"]: map key given twice)"},
      {R"({"labels": {"k": "a", "k": "b"}})", R"(field labels["k"]: map key given twice)"},
      {R"({"bool_map": {"True": 1}})", R"(field bool_map["True"]: a map key of type bool is "true" or "false")"},
  };
  ExpectRefused(*kinds_, cases);
}

TEST_F(JsonReaderTest, NestingBeyondOneHundredLevelsIsRefused) {
  // Builds a body exactly that many objects deep: levels - 1 openings around an innermost {}.
  // levels must be at least 1, because a negative count turns into a huge string length.
  auto nested = [](int levels) {
    std::string body;
    for (int i = 1; i < levels; ++i) body += R"({"child": )";
    body += "{}";
    // One brace fewer than the number of levels, since the innermost object already closed itself.
    body += std::string(levels - 1, '}');
    return body;
  };
  std::unique_ptr<Message> m(kinds_->New());
  // The limit is inclusive: 100 levels pass and 101 do not. Both calls share one message because
  // only the status matters here.
  EXPECT_TRUE(DecodeJsonBody(nested(100), m.get()).ok());
  // Each {"child": opening is 10 bytes with its trailing space, so the 100 openings fill bytes 0
  // to 999 and the brace of level 101 is at byte 1000.
  EXPECT_THAT(DecodeJsonBody(nested(101), m.get()),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "invalid JSON at byte 1000: nested deeper than 100 levels"));
}

// The function finds where a value ends without checking that it is valid. Single quotes open no
// string, so {'a':'}'} ends at the first brace, after 7 bytes. A closing bracket of the wrong kind
// ends the value at once, as in {"a": [1, 2} with 12, instead of leaving it unfinished.
TEST(FirstJsonValueLengthTest, FollowsStringsAndBrackets) {
  struct Case {
    std::string text;
    // Counted from the start of the text, leading whitespace included, and 0 when there is nothing
    // but whitespace. npos means the text ended inside a string or an open bracket.
    size_t length;
  };
  // The backslash cases test pairing. In "a\\" the two backslashes form one escape, so the next
  // quote closes the string and the length is 5. In {"k": "\\\"}"} the third backslash escapes the
  // quote, so the brace after it is still text and the value runs to 14.
  const std::vector<Case> cases = {
      {"", 0},
      {" \r\n\t", 0},
      {R"( {"a": "}]\"{"} tail)", 15},
      {R"([{"a": [1]}, 2]x)", 15},
      {R"({'a':'}'})", 7},
      {R"({"a": 1])", 8},
      {"[}", 2},
      {R"({"a": "open)", std::string_view::npos},
      {R"("a\\" tail")", 5},
      {R"("a\"b" x)", 6},
      {R"({"k": "\\\\", "j": "\\\""} x)", 26},
      {R"({"k": "\\\"}"})", 14},
      {R"({"a": [1, 2})", 12},
      {R"({"a": [1, 2)", std::string_view::npos},
      {R"("text" 1)", 6},
      {"123 4", 3},
      {"nul", 3},
      {"}", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstJsonValueLength(c.text), c.length) << c.text;
  }
}

}  // namespace
}  // namespace tarnix::gateway
