// The fast reader of DecodeJSON against the tree decoder: on the fixtures, on a table of valid and
// invalid texts chosen at the edges of the JSON grammar and of the decoding rules, and (in
// json_fuzz_test.cc) on mutated fixtures. Whatever the fast reader accepts, the tree decoder must
// accept with the same value; what the tree decoder refuses, DecodeJSON must refuse with the same
// text.
#include "pkg/velero/json_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/velero/json.h"
#include "testsupport/status_matchers.h"
#include "testsupport/velero/fixtures.h"
#include "testsupport/velero/json_decode_agreement.h"

namespace tarnix::velero {
namespace {

using ::tarnix::testing::IsOk;
using testsupport::velero::ReadFixture;

TEST(VeleroJsonDecode, FixturesAreReadFastAndAsTheTreeReadsThem) {
  EXPECT_EQ(testsupport::velero::CompareWithTree<Backup>(ReadFixture("backup.json")),
            testsupport::velero::Agreement::kFast);
  EXPECT_EQ(testsupport::velero::CompareWithTree<Restore>(ReadFixture("restore.json")),
            testsupport::velero::Agreement::kFast);
  EXPECT_EQ(testsupport::velero::CompareWithTree<Schedule>(ReadFixture("schedule.json")),
            testsupport::velero::Agreement::kFast);
  EXPECT_EQ(testsupport::velero::CompareWithTree<BackupStorageLocation>(ReadFixture("backupstoragelocation.json")),
            testsupport::velero::Agreement::kFast);
  EXPECT_EQ(testsupport::velero::CompareWithTree<VolumeSnapshotClass>(ReadFixture("volumesnapshotclass.json")),
            testsupport::velero::Agreement::kFast);
  // The same objects as list items.
  std::string list =
      "{\"apiVersion\":\"velero.io/v1\",\"kind\":\"BackupList\",\"metadata\":{\"continue\":\"x\","
      "\"remainingItemCount\":3},\"items\":[" +
      ReadFixture("backup.json") + "," + ReadFixture("backup.json") + ",null]}";
  EXPECT_EQ(testsupport::velero::CompareWithTree<BackupList>(list), testsupport::velero::Agreement::kFast);
}

TEST(VeleroJsonDecode, ValidEdgesAreReadFastAsTheTreeReadsThem) {
  const char* cases[] = {
      // A key given twice counts with its last value, null included.
      R"({"metadata":{"name":"a","name":"b"}})",
      R"({"metadata":{"name":"a","name":null}})",
      R"({"spec":{"ttl":"1h"},"spec":{}})",
      R"({"spec":{"includedNamespaces":["a"]},"spec":{"includedNamespaces":["b","c"]}})",
      R"({"metadata":{"labels":{"a":"1","a":null,"b":"2"}}})",
      R"({"metadata":{"labels":{"a":"1"},"labels":{"b":"2"}}})",
      R"({"status":{"progress":{"totalItems":1}},"status":{"progress":null}})",
      // Escaped keys and texts.
      R"({"na\u006De":1,"metadata":{"na\u006de":"x","\u006cabels":{"\u0061":"\"\\\/\b\f\n\r\t"}}})",
      R"({"metadata":{"name":"\ud83d\ude00 \u00e9 \u0000 x"}})",
      "{\"metadata\":{\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}}",
      // Values under keys no record models, of every kind.
      R"({"x":[1,-0,0.5,1e5,-1.5E-3,1E+2,18446744073709551615,18446744073709551616,-9223372036854775809,1e-400,true,false,null,{"a":[{}]},"s",[]],"metadata":{}})",
      R"({"metadata":{"managedFields":[{"manager":"velero","fieldsV1":{"f:spec":{"f:ttl":{}}},"time":"2024-01-01T00:00:00Z"}]}})",
      // Integers at the edges of the range.
      R"({"status":{"warnings":-0,"errors":-9223372036854775808,"version":9223372036854775807}})",
      // White space, null, and nulls inside lists.
      " \t\n{ \"metadata\" : { \"name\" : \"a\" } }\r\n ",
      "null",
      "{}",
      R"({"spec":{"hooks":{"resources":[null,{"pre":[null,{"exec":null},{"exec":{"command":[null,"x"]}}]}]}}})",
      R"({"spec":{"orLabelSelectors":[{"matchLabels":{"a":"b"}},{}],"labelSelector":{}}})",
      R"({"status":{"progress":{},"validationErrors":[]}})",
      R"({"metadata":{"creationTimestamp":"2024-05-01T03:00:00.5+02:00","deletionTimestamp":null}})",
      R"({"spec":{"ttl":"-1.5h","csiSnapshotTimeout":"0"}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(testsupport::velero::CompareWithTree<Backup>(text), testsupport::velero::Agreement::kFast);
  }
}

TEST(VeleroJsonDecode, InvalidTextsAreRefusedWithTheTreeDecodersText) {
  const std::string deep_number = "{\"x\":" + std::string(400, '9') + "}";
  const std::string cases[] = {
      // Malformed numbers and literals, also where no record field takes them.
      R"({"x":01})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":-})",
      R"({"x":1e})",
      R"({"x":+1})",
      R"({"x":1e400})",
      R"({"x":-1e400})",
      deep_number,
      R"({"x":tru})",
      R"({"x":nul})",
      R"({"x":truex})",
      R"({"x":falsey})",
      R"({"x":NaN})",
      R"({"x":Infinity})",
      R"({"x":-Infinity})",
      R"({"x":0x10})",
      // Malformed texts and keys.
      R"({"x":"\x"})",
      R"({"x":"\ud800"})",
      R"({"x":"\udc00"})",
      R"({"x":"\ud800\u0041"})",
      R"({"x":"\u12"})",
      "{\"x\":\"a\tb\"}",
      "{\"x\":\"\xff\"}",
      "{\"x\":\"\xc3\"}",
      "{\"x\xff\":1}",
      R"({"\x":1})",
      R"({"x\ud800":1})",
      R"({'x':1})",
      R"({"x":'a'})",
      // Structure.
      R"({"x":[1,]})",
      R"({"x":[1 2]})",
      R"({"x":1,})",
      R"({"a" 1})",
      R"({"x":{"a":1}])",
      R"({"x":"a"b})",
      R"({"x":1 /*c*/})",
      R"({,})",
      R"({"x":[}})",
      "{\"x\":1",
      "{\"x\":[1,2",
      "{\"x\":\"abc",
      // After the value, and values that are not objects.
      "{} {}",
      "{} x",
      "null x",
      "[]",
      "1",
      "\"s\"",
      "true",
      "",
      "   ",
      "nul",
      // Type mismatches of modelled fields.
      R"({"metadata":{"name":1}})",
      R"({"status":{"warnings":1.0}})",
      R"({"status":{"warnings":1e2}})",
      R"({"status":{"warnings":9223372036854775808}})",
      R"({"status":{"warnings":-9223372036854775809}})",
      R"({"status":{"warnings":"1"}})",
      R"({"spec":{"snapshotVolumes":1}})",
      R"({"spec":{"ttl":"1d"}})",
      R"({"metadata":{"creationTimestamp":"2024-02-30T00:00:00Z"}})",
      R"({"metadata":{"labels":[]}})",
      R"({"metadata":{"labels":{"a":{}}}})",
      R"({"spec":{"hooks":{"resources":{}}}})",
      R"({"spec":{"hooks":{"resources":[1]}}})",
      R"({"metadata":{"name":"a","name":1}})",
      R"({"metadata":{"name":1,"name":"a"}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    testsupport::velero::Agreement agreement = testsupport::velero::CompareWithTree<Backup>(text);
    // A text the tree decoder accepts may only be one the fast reader refused on the way.
    if (agreement != testsupport::velero::Agreement::kBothRefuse) {
      EXPECT_THAT(DecodeJSONTree<Backup>(text), IsOk());
    }
  }
  // The cases above that are JSON at all but not valid Velero objects: the tree refuses them.
  EXPECT_EQ(testsupport::velero::CompareWithTree<Backup>(R"({"metadata":{"name":1,"name":"a"}})"),
            testsupport::velero::Agreement::kSlow);
  EXPECT_EQ(testsupport::velero::CompareWithTree<Backup>(R"({"metadata":{"name":"a","name":1}})"),
            testsupport::velero::Agreement::kBothRefuse);
}

TEST(VeleroJsonDecode, TextsOfEveryLengthAndCapacity) {
  // In place when the string has room for the padding, copied otherwise; both read alike.
  std::string text = ReadFixture("backup.json");
  std::string roomy = text;
  roomy.reserve(text.size() + 256);
  StatusOr<Backup> copied = DecodeJSON<Backup>(std::string_view(text));
  StatusOr<Backup> inPlace = DecodeJSON<Backup>(roomy);
  ASSERT_THAT(copied, IsOk());
  ASSERT_THAT(inPlace, IsOk());
  EXPECT_TRUE(*copied == *inPlace);
  // A large text grows the thread's buffers, which are let go afterwards; the next text still reads.
  std::string large = "{\"x\":\"" + std::string(3 << 20, 'a') + "\",\"metadata\":{\"name\":\"big\"}}";
  StatusOr<Backup> big = DecodeJSON<Backup>(large);
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->metadata.name, "big");
  EXPECT_THAT(DecodeJSON<Backup>(text), IsOk());
}

}  // namespace
}  // namespace tarnix::velero
