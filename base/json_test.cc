#include "base/json.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"

namespace brindlex::json {
namespace {

struct Record {
  std::string name = "kept";
  std::optional<uint8_t> load;
  std::vector<Record> children;
  std::map<std::string, bool> flags;
  Value raw;
  WallTime at;

  void Describe(Fields& field) {
    field("name", name);
    field("load", load);
    field("children", children, kNullIfEmpty);
    field("flags", flags, kOmitEmpty);
    field("raw", raw, kOmitEmpty);
    field("at", at, kOmitEmpty);
  }
};

TEST(JsonTest, ReadsLenientlyAndWritesInDeclaredOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", R"({"name":"kept","load":null,"children":null})"},
      {R"({"load":1,"NAME":"a","other":[{}],"Load":2,"name":null})",
       R"({"name":"a","load":2,"children":null})"},
      {R"({"load":1,"load":null,"flags":{"b":true},"flags":{"a":false},"raw":null})",
       R"({"name":"kept","load":null,"children":null,"flags":{"a":false,"b":true},"raw":null})"},
      {R"({"raw":[1.50,18446744073709551616],"at":"2026-01-02T03:04:05.250+01:00"})",
       R"({"name":"kept","load":null,"children":null,"raw":[1.50,18446744073709551616],)"
       R"("at":"2026-01-02T02:04:05.25Z"})"},
      {"{\"name\":\"\xFF\\ud800\\ud83d\\ude00\\\\ud800<\\u2028\\n\"}",
       "{\"name\":\"\uFFFD\uFFFD\U0001F600\\\\ud800\\u003c\\u2028\\n\",\"load\":null,"
       "\"children\":null}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Marshal(Must(Unmarshal<Record>(in))), out) << in;
}

TEST(JsonTest, RefusesWhatIsNotExactlyOneFittingValue) {
  const std::string cases[] = {
      "",
      "{} {}",
      "[]",
      std::string("{}\0x", 4),
      "\xEF\xBB\xBF{}",
      R"({"name":1})",
      R"({"load":256})",
      R"({"load":1.0})",
      R"({"children":[{"at":"soon"}]})",
      std::string(1'000'000, '['),
      R"({"raw":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
  };
  for (const std::string& in : cases) EXPECT_FALSE(Unmarshal<Record>(in)) << in.substr(0, 40);
}

TEST(JsonTest, StrictModeKnowsOnlyExactNamesAndRefusesRepeats) {
  EXPECT_EQ(Must(Unmarshal<Record>(R"({"NAME":"a"})", Mode::kStrict)).name, "kept");
  for (const char* in : {R"({"name":"a","name":"b"})", R"({"name":null})", "{\"name\":\"\xFF\"}"}) {
    EXPECT_FALSE(Unmarshal<Record>(in, Mode::kStrict)) << in;
  }
}

TEST(JsonTest, IndentsByTwo) {
  EXPECT_EQ(WriteIndented(Object{{"a", Array{1, 0.5}}, {"b", Object{}}}),
            "{\n  \"a\": [\n    1,\n    0.5\n  ],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace brindlex::json
