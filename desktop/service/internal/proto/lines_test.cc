/*
 * Checks how lines are cut out of a byte stream and what JSON text the records become. ReadAll
 * feeds a LineReader from memory, so a test chooses how the bytes are split and sees the lines
 * together with the error that ended them. The other tests compare with exact text, because
 * clients depend on names, nulls and line ends.
 */
#include "desktop/service/internal/proto/lines.h"

#include "base/testing/results.h"

namespace brindlex::proto {
namespace {

// The lines of `input` when it arrives `step` bytes at a time, then the text of the final error.
std::vector<std::string> ReadAll(std::string_view input, size_t step) {
  LineReader reader([&](MutableBytes out) -> Result<size_t> {
    if (input.empty()) return brindlex::Error("end");
    const size_t size = input.copy(reinterpret_cast<char*>(out.data()), std::min(step, out.size()));
    input.remove_prefix(size);
    return size;
  });

  std::vector<std::string> lines;
  Result<std::string_view> line;
  while ((line = reader.ReadLine())) lines.emplace_back(*line);
  // The error text comes last, so element 0 is the error when no line was read.
  lines.push_back(line.error().text());
  return lines;
}

TEST(LineReaderTest, FindsTheSameLinesHoweverTheInputIsSplit) {
  // Blank lines are skipped whether they end in \n or \r\n, a \r inside a line stays, and text
  // without a line end is dropped.
  const std::string_view input = "\n\r\n{}\r\na\rb\n\nunfinished";
  for (size_t step = 1; step <= input.size(); ++step) {
    EXPECT_EQ(ReadAll(input, step), (std::vector<std::string>{"{}", "a\rb", "end"})) << step;
  }
}

TEST(LinesTest, TheLimitCountsTheLineEndInBothDirections) {
  // With \n this makes kMaxLine bytes, which still fit; \r\n adds one more and fails.
  const std::string longest(kMaxLine - 1, 'x');
  for (const size_t step : {size_t{1000}, kMaxLine}) {
    EXPECT_TRUE(ReadAll(longest + "\n", step)[0] == longest);
    EXPECT_EQ(ReadAll(longest + "\r\n", step)[0].substr(0, 50), "line longer than 1 MB");
  }

  // Encoding adds two quotes and \n, so kMaxLine - 3 characters come to exactly the limit.
  EXPECT_EQ(Must(Encode(std::string(kMaxLine - 3, 'x'))).size(), kMaxLine);
  EXPECT_TRUE(Encode(std::string(kMaxLine - 2, 'x')).Is(kErrLineTooLong));
}

TEST(LinesTest, AResponseEchoesAnyStringOrNumberAsItsId) {
  // A numeric type would not keep the spelling of 1e3 or of thirty digits, so the id has to come
  // back as it was written.
  for (const std::string id : {"-5", "0.5", "1e3", "123456789012345678901234567890", R"("a")"}) {
    const auto request = ParseRequest(R"({"method":"m","id":)" + id + "}");
    ASSERT_TRUE(request) << id;
    EXPECT_EQ(Must(Encode(Response{request->id})), R"({"id":)" + id + ",\"result\":null}\n");
  }
  for (const std::string id : {"null", "true", "{}", "[1]"}) {
    EXPECT_FALSE(ParseRequest(R"({"method":"m","id":)" + id + "}")) << id;
  }
}

TEST(RecordsTest, HaveTheFormThatClientsExpect) {
  EXPECT_EQ(json::Marshal(Response{.result = 1, .error = Error{"internal", "<b>"}}),
            R"({"id":null,"error":{"code":"internal","message":"\u003cb\u003e"}})");
  EXPECT_EQ(json::Marshal(State{.phase = kPhaseBlocked}),
            R"({"phase":"blocked","server":null,"protocol":null,"connectedAt":null,)"
            R"("publicIp":null,"stats":{"rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0},)"
            R"("error":null})");
  // Empty devices become null, while an empty verificationPurpose is left out.
  EXPECT_EQ(json::Marshal(Account{}),
            R"({"id":"","email":"","emailVerified":false,"premium":{"active":false,"source":"",)"
            R"("expiresAt":null,"renews":false},"deviceLimit":0,"devices":null})");

  // Keys match in any case, and null counts as absent.
  const auto patch = Must(json::Unmarshal<SettingsPatch>(R"({"KILLSWITCH":"on","allowLan":null})"));
  EXPECT_EQ(patch.kill_switch, kKillSwitchOn);
  EXPECT_FALSE(patch.protocol || patch.allow_lan || patch.auto_connect);
}

}  // namespace
}  // namespace brindlex::proto
