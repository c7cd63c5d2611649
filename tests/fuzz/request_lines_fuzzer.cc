// Whatever a client writes to the pipe is cut into the same lines however it arrives, and the
// answer to an accepted request is one line that carries its id.

#include <algorithm>
#include <vector>

#include "desktop/service/internal/proto/lines.h"

namespace brindlex::proto {
namespace {

std::vector<std::string> LinesOf(Bytes stream, size_t piece) {
  LineReader reader([&](MutableBytes out) -> Result<size_t> {
    if (stream.empty()) return brindlex::Error("end of the stream");
    const size_t size = std::min({stream.size(), out.size(), piece});
    std::ranges::copy(stream.first(size), out.begin());
    stream = stream.subspan(size);
    return size;
  });

  std::vector<std::string> lines;
  while (const Result<std::string_view> line = reader.ReadLine()) lines.emplace_back(*line);
  return lines;
}

void Answer(const Request& request) {
  json::Decode<HelloParams>(request.params).IgnoreError();
  json::Decode<SettingsPatch>(request.params).IgnoreError();

  const Result<std::string> line = Encode(Response{.id = request.id, .result = request.params});
  if (line.Is(kErrLineTooLong)) return;
  CHECK(line && line->find('\n') == line->size() - 1);

  const Result<json::Value> answer = json::Parse(*line);
  CHECK(answer && (*answer)["id"] == request.id);
}

void Fuzz(Bytes input) {
  const std::vector<std::string> lines = LinesOf(input, input.size());
  CHECK(lines == LinesOf(input, 1 + input.size() % 7));
  for (const std::string& line : lines) {
    if (const std::optional<Request> request = ParseRequest(line)) Answer(*request);
  }
}

}  // namespace
}  // namespace brindlex::proto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::proto::Fuzz({data, size});
  return 0;
}
