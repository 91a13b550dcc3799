// The JSON writer on a message of every field kind, built at run time from its descriptor, and on
// the body decoder's first-value rule.
#include "pkg/gateway/json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "pkg/gateway/json_reader.h"
#include "pkg/gateway/path_template.h"
#include "pkg/gateway/query.h"
#include "testsupport/status_matchers.h"

namespace tarnix::gateway {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using google::protobuf::Message;

// A FileDescriptorProto in text form, so the types exist without generated code. No json_name is
// given, so the pool derives it: int_map becomes intMap, while APIGroup has no underscore and
// keeps its capitals. Some parts are bound by descriptor rules: a map field's entry type is named
// after the field (int_map, IntMapEntry), the first enum value is 0, and the synthetic oneof _opt,
// which carries the proto3 optional field, must come after the real oneof choice.
constexpr char kKindsFile[] = R"pb(
  name: "gwtest/kinds.proto"
  package: "gwtest"
  syntax: "proto3"
  dependency: "google/protobuf/wrappers.proto"
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "GREEN" number: 1 }
  }
  message_type {
    name: "Kinds"
    field { name: "i64" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "u64" number: 2 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "d" number: 3 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f" number: 4 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "raw" number: 5 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "color" number: 6 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".gwtest.Color" }
    field { name: "text" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "int_map" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".gwtest.Kinds.IntMapEntry" }
    field {
      name: "bool_map"
      number: 9
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".gwtest.Kinds.BoolMapEntry"
    }
    field { name: "colors" number: 10 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".gwtest.Color" }
    field { name: "child" number: 11 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".gwtest.Kinds" }
    field { name: "a" number: 12 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "c" number: 13 label: LABEL_OPTIONAL type: TYPE_INT64 oneof_index: 0 }
    field { name: "opt" number: 14 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 1 proto3_optional: true }
    field {
      name: "wrapped"
      number: 15
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Int64Value"
    }
    field { name: "APIGroup" number: 16 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "children" number: 17 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".gwtest.Kinds" }
    nested_type {
      name: "IntMapEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "BoolMapEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
    oneof_decl { name: "_opt" }
  }
)pb";

// Gives each test a freshly built gwtest.Kinds type and an empty message of it, kinds_, which also
// serves as the prototype for further messages.
class JsonWriterTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the parsed file is built into pool_, the type is looked up
  // there, and the factory makes its prototype. The ASSERTs stop before a failed build could lead
  // to a null descriptor being passed to the factory.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kKindsFile, &file));
    google::protobuf::Int64Value::descriptor();  // make sure the wrappers file is in the generated pool
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    kinds_.reset(factory_.GetPrototype(pool_.FindMessageTypeByName("gwtest.Kinds"))->New());
  }

  // Fills a new message, leaving kinds_ empty for tests that rely on its defaults. Bad text fails
  // the test with the text shown but does not stop it, so the caller still gets a non-null
  // message.
  std::unique_ptr<Message> Parse(const char* text) {
    std::unique_ptr<Message> m(kinds_->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // The generated pool lies underneath, which is how the wrappers.proto dependency is resolved.
  // The order of these three members matters: they are destroyed in reverse, so the message goes
  // before the factory that owns its prototype, and the factory before the pool that owns the
  // descriptors.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  std::unique_ptr<Message> kinds_;
};

// The fields a, c and opt are missing from the expected text on purpose: a and c are unset members
// of a oneof, and opt sits in its synthetic one. The message fields child and wrapped are unset
// too, but outside a oneof, so they appear as null.
TEST_F(JsonWriterTest, EmptyMessageWritesEveryFieldAtItsDefault) {
  EXPECT_EQ(MessageToJson(*kinds_),
            R"({"i64":"0","u64":"0","d":0,"f":0,"raw":"","color":"RED","text":"","intMap":{},"boolMap":{},)"
            R"("colors":[],"child":null,"wrapped":null,"APIGroup":"","children":[]})");
}

// Several inputs are picked to tell right from nearly right. The bytes 00 FF FE split into the
// 6-bit groups 0, 15, 63, 62 and give "AP/+", which needs the standard alphabet. Integer keys come
// out as -1, 9, 10, where sorting as text would put 10 before 9. The lone byte \377 becomes U+FFFD
// while the valid é stays as it is. opt is set to 0 and is written, unlike an unset opt, and the
// unnamed enum numbers 7 and 5 appear bare.
TEST_F(JsonWriterTest, EveryKindInItsProto3JsonForm) {
  auto m = Parse(R"pb(
    i64: -5
    u64: 18446744073709551615
    d: 0.1
    f: 1.5
    raw: "\000\377\376"
    color: 7
    text: "q\"\\\n\001 caf\303\251 \377"
    int_map { key: 10 value: "x" }
    int_map { key: 9 value: "y" }
    int_map { key: -1 value: "z" }
    bool_map { key: true value: 1 }
    bool_map { key: false value: 0 }
    colors: GREEN
    colors: 5
    a: "chosen"
    opt: 0
    wrapped { value: 7 }
    APIGroup: "apps"
    children {
      text: "kid"
      child {}
    }
  )pb");
  EXPECT_EQ(MessageToJson(*m),
            R"({"i64":"-5","u64":"18446744073709551615","d":0.1,"f":1.5,"raw":"AP/+","color":7,)"
            "\"text\":\"q\\\"\\\\\\n\\u0001 caf\xc3\xa9 \xef\xbf\xbd\","
            R"("intMap":{"-1":"z","9":"y","10":"x"},"boolMap":{"false":0,"true":1},"colors":["GREEN",5],)"
            R"("child":null,"a":"chosen","opt":0,"wrapped":"7","APIGroup":"apps",)"
            R"("children":[{"i64":"0","u64":"0","d":0,"f":0,"raw":"","color":"RED","text":"kid","intMap":{},)"
            R"("boolMap":{},"colors":[],"child":{"i64":"0","u64":"0","d":0,"f":0,"raw":"","color":"RED","text":"",)"
            R"("intMap":{},"boolMap":{},"colors":[],"child":null,"wrapped":null,"APIGroup":"","children":[]},)"
            R"("wrapped":null,"APIGroup":"","children":[]}]})");
}

TEST_F(JsonWriterTest, NonFiniteNumbersAreStrings) {
  auto m = Parse("d: inf f: -inf");
  const auto* d = m->GetDescriptor()->FindFieldByName("d");
  // Replaces the inf parsed above, so the pair checked below is NaN from the double and -Infinity
  // from the float. The two fields are neighbours in declaration order, which lets one substring
  // cover both.
  m->GetReflection()->SetDouble(m.get(), d, std::numeric_limits<double>::quiet_NaN());
  std::string json = MessageToJson(*m);
  EXPECT_NE(json.find(R"("d":"NaN","f":"-Infinity")"), std::string::npos) << json;
}

// The calls share one message, so each check builds on the one before. A body of white space
// leaves "kept" in place, while the next body replaces the whole message: text is gone although
// that body never mentions it in its first value. The same body shows that proto names such as
// int_map are accepted, that an unknown field is skipped even with brackets inside its strings,
// and that a second value after the first is ignored.
TEST_F(JsonWriterTest, BodyDecoderReadsOnlyTheFirstValueAndKeepsTheMessageForAnEmptyBody) {
  auto m = Parse("text: \"kept\"");
  EXPECT_THAT(DecodeJsonBody(" \r\n\t", m.get()), IsOk());
  EXPECT_EQ(m->ShortDebugString(), R"(text: "kept")");
  EXPECT_THAT(
      DecodeJsonBody(R"({"APIGroup": "x", "int_map": {"3": "c"}, "nope": [1, {"}": "]"}]} {"text": "late"})", m.get()),
      IsOk());
  EXPECT_EQ(m->ShortDebugString(), R"(int_map { key: 3 value: "c" } APIGroup: "x")");
  // Three kinds of bad input, each refused with INVALID_ARGUMENT: a string left open, text that is
  // no number for an int64 field, and a literal cut short.
  grpc::Status st = DecodeJsonBody(R"({"text": "open)", m.get());
  EXPECT_THAT(st, StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "unexpected EOF"));
  EXPECT_THAT(DecodeJsonBody(R"({"i64": "x"})", m.get()), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_THAT(DecodeJsonBody("nul", m.get()), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

// Bytes in a query or a path: standard or URL-safe Base64 (even mixed), padding optional and any
// number of '=' at the end; white space and '.' padding are refused, naming the first bad byte.
TEST_F(JsonWriterTest, BytesFromTheQueryTakeBothBase64Alphabets) {
  struct Case {
    std::string value;
    std::string bytes;  // when accepted
    std::string error;  // when refused
  };
  // "+/-_" mixes both alphabets: its characters stand for 62, 63, 62, 63, which pack into FB FF
  // BF. In "AQIDB" the first four characters fill three bytes and the fifth leaves only 6 bits,
  // too few for another, so the error names offset 4. The first case passes its length explicitly,
  // because a string built from the bare literal would end at the leading zero byte.
  const std::vector<Case> cases = {
      {"AAEC", std::string("\0\1\2", 3), ""},
      {"+/-_", "\xfb\xff\xbf", ""},
      {"AQ", "\x01", ""},
      {"AQ==", "\x01", ""},
      {"AQ=====", "\x01", ""},
      {"", "", ""},
      {"AQ R", "", R"(parsing field "raw": illegal base64 data at input byte 2)"},
      {"AQ..", "", R"(parsing field "raw": illegal base64 data at input byte 2)"},
      {"A=Q=", "", R"(parsing field "raw": illegal base64 data at input byte 1)"},
      {"AQIDB", "", R"(parsing field "raw": illegal base64 data at input byte 4)"},
  };
  const auto* raw = kinds_->GetDescriptor()->FindFieldByName("raw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A new message for each case, so bytes stored by an earlier one cannot make a later one pass.
    std::unique_ptr<Message> m(kinds_->New());
    grpc::Status status = PopulateFieldFromPath(m.get(), {"raw"}, {c.value});
    if (c.error.empty()) {
      EXPECT_THAT(status, IsOk());
      EXPECT_EQ(m->GetReflection()->GetString(*m, raw), c.bytes);
    } else {
      EXPECT_THAT(status, StatusIs(grpc::StatusCode::INVALID_ARGUMENT, c.error));
    }
  }
}

// The last colon starts the verb, so "2:3:do" yields the value "2:3" and the verb "do". A variable
// does not match an empty segment, and a path without the template's verb does not match at all.
// {y.z=*} binds one segment, just as {x} does.
TEST(PathTemplateTest, ParsesWhatRulesUseAndRefusesTheRest) {
  auto t = PathTemplate::Parse("/a/{x}/b/{y.z=*}:do");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->verb(), "do");
  EXPECT_EQ(t->VariableNames(), (std::vector<std::string>{"x", "y.z"}));
  PathParams params;
  EXPECT_TRUE(t->Match(SplitPath("/a/1/b/2:3:do"), &params));
  EXPECT_EQ(params, (PathParams{{"x", "1"}, {"y.z", "2:3"}}));
  EXPECT_FALSE(t->Match(SplitPath("/a/1/b/:do"), nullptr));
  EXPECT_FALSE(t->Match(SplitPath("/a/1/b/2"), nullptr));
  // In order: empty, no leading slash, an empty segment, a ** wildcard, a variable spanning two
  // segments, a name starting with a digit, an unclosed brace, an empty verb, a slash after the
  // verb, and text next to a variable within a segment.
  for (const char* bad :
       {"", "a/b", "/a//b", "/a/**", "/a/{x=b/*}", "/a/{1x}", "/a/{x", "/a:", "/a/b:c/d", "/a/b{c}"}) {
    EXPECT_THAT(PathTemplate::Parse(bad), StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << bad;
  }
}

}  // namespace
}  // namespace tarnix::gateway
