/*
 * Exercises both directions of the line framing without a real pipe. Script plays back chosen
 * pieces as reads, and ReadAll drains it through one FrameReader, so the tests decide where the
 * stream is split and can count the reads. The size tests sit on either side of the one mebibyte
 * limit.
 */
#include "app/bridge/src/frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "os/errors.h"

namespace brindlex::bridge {
namespace {

// Hands out the given pieces, one per read, then the end of the stream.
class Script final : public os::Connection {
 public:
  explicit Script(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {
    std::erase(pieces_, "");  // a read of nothing would end the stream
  }

  Result<size_t> Read(const Context& /*ctx*/, MutableBytes out) override {
    ++reads;
    if (pieces_.empty()) return os::kErrEndOfStream;
    // A piece larger than `out` stays at the front with its remainder, and one read never spans
    // two pieces.
    std::string& piece = pieces_.front();
    const size_t size = piece.copy(reinterpret_cast<char*>(out.data()), out.size());
    piece.erase(0, size);
    if (piece.empty()) pieces_.pop_front();
    return size;
  }
  Result<> Write(const Context& /*ctx*/, Bytes /*bytes*/) override { return {}; }
  void Close() override {}
  std::string User() const override { return ""; }

  int reads = 0;

 private:
  std::deque<std::string> pieces_;
};

// Every line until the end, or the first error's text as the last entry.
std::vector<std::string> ReadAll(Script& script) {
  // One reader serves the whole stream, since it keeps the bytes read past each line.
  FrameReader reader;
  std::vector<std::string> lines;
  while (true) {
    Result<std::optional<std::string>> line = ReadFrameLine(script, reader, {});
    if (!line) {
      lines.push_back("error: " + line.error().text());
      return lines;
    }
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

TEST(FrameTest, CutsTheStreamIntoLinesUnderEverySplit) {
  const std::string stream = "{\"a\":1}\r\n\r\nx\r\r\n\npartial";
  // The second line is a bare return and feed; "x" keeps one of its two returns because only the
  // last is dropped; "partial" has no line feed and is never delivered.
  const std::vector<std::string> expected = {"{\"a\":1}", "", "x\r", ""};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Script script({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(ReadAll(script), expected) << "cut at " << cut;
  }
}

TEST(FrameTest, TwoLinesInOneReadNeedNoSecondRead) {
  Script script({"one\ntwo\n"});
  FrameReader reader;
  EXPECT_EQ(**ReadFrameLine(script, reader, {}), "one");
  EXPECT_EQ(**ReadFrameLine(script, reader, {}), "two");
  // The first read brought both lines, so the second call finds its line in the buffer.
  EXPECT_EQ(script.reads, 1);
}

TEST(FrameTest, AcceptsALineOfOneMebibyteAndRefusesOneByteMore) {
  // The limit counts the line feed: 1048575 characters and a feed just fit, one character more
  // does not.
  const struct {
    std::string stream;
    std::string first;  // what the first call gives
  } cases[] = {
      {std::string(kMaxLine - 1, 'x') + "\n", std::string(kMaxLine - 1, 'x')},
      {std::string(kMaxLine, 'x') + "\n", "error: line is longer than 1 MB"},
      // Without a line feed in sight, the reader gives up once it holds a mebibyte.
      {std::string(kMaxLine, 'x'), "error: line is longer than 1 MB"},
  };
  for (const auto& c : cases) {
    // The split leaves a partial line in the buffer, so the limit is met by bytes gathered over
    // several reads.
    Script script({c.stream.substr(0, 1000), c.stream.substr(1000)});
    const std::vector<std::string> lines = ReadAll(script);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first) << c.stream.size();
  }
}

TEST(FrameTest, WritesTheRequestLineInNameOrder) {
  // Members are sorted at every level, 1.50 keeps its digits and the control character is written
  // as an escape.
  const struct {
    std::string_view params;
    std::string_view line;
  } cases[] = {
      {R"({})", "{\"id\":7,\"method\":\"state.get\",\"params\":{}}\n"},
      {R"(null)", "{\"id\":7,\"method\":\"state.get\",\"params\":null}\n"},
      {R"({"b":1,"a":{"d":[1.50,"\u0001"],"c":true}})",
       "{\"id\":7,\"method\":\"state.get\",\"params\":{\"a\":{\"c\":true,\"d\":[1.50,\"\\u0001\"]},"
       "\"b\":1}}\n"},
  };
  for (const auto& c : cases) {
    const Result<WipedLine> line = WriteRequestLine(7, "state.get", *json::Parse(c.params));
    ASSERT_TRUE(line) << c.params;
    EXPECT_EQ(line->view(), c.line);
  }
}

TEST(FrameTest, RefusesARequestLongerThanOneMebibyte) {
  const std::string_view frame = R"({"id":1,"method":"m","params":{"p":""}})";
  for (const size_t text : {kMaxLine - 1, kMaxLine}) {
    // `frame` is 39 bytes long, so the smaller case pads with 1048536 characters to 1048575, and
    // the line feed brings it to exactly kMaxLine.
    const json::Value params = json::Object{{"p", std::string(text - frame.size(), 'x')}};
    const Result<WipedLine> line = WriteRequestLine(1, "m", params);
    if (text == kMaxLine - 1) {
      ASSERT_TRUE(line);
      EXPECT_EQ(line->size(), kMaxLine);
    } else {
      EXPECT_TRUE(line.Is(kErrRequestTooLong));
    }
  }
}

}  // namespace
}  // namespace brindlex::bridge
