/*
 * Exports real files to a scratch folder and unpacks the bundle with the system's `unzip`, so the
 * archive is judged by a program other than the one that wrote it. It needs `unzip` on the path.
 */
#include <cstdlib>

#include "base/testing/results.h"
#include "desktop/service/internal/diagnostics/export.h"
#include "os/testing/scratch.h"

namespace brindlex::diagnostics {
namespace {

TEST(ExportTest, UnzipFindsTheSummaryAndTheRedactedEndOfEachLog) {
  const os::Scratch scratch;
  os::Files& files = os::Files::System();
  const std::string log = scratch.Path("service.log");
  // The 5 MiB line exceeds the limit, so the tail starts among the x's, after "password=" is lost.
  // That remainder must be dropped, not exported.
  const std::string content = "password=" + std::string(5 << 20, 'x') + "\nto 192.0.2.1\n\nlast";
  ASSERT_OK(Must(files.Open(log, os::OpenMode::kCreateNew))->Write(AsBytes(content)));

  // The ".1" log doesn't exist and must be skipped, which leaves two files in the archive.
  const std::string bundle = Must(Export(files, scratch.folder(), {log + ".1", log}, {},
                                         {.version = "1.2.3", .server_id = "fra.example.com"}));
  const std::string command = fmt::format("unzip -q '{}' -d '{}'", bundle, scratch.Path("out"));
  ASSERT_EQ(std::system(command.c_str()), 0);

  EXPECT_EQ(Must(files.List(scratch.Path("out"))).size(), 2u);
  EXPECT_EQ(Must(files.ReadFile(scratch.Path("out/service.log"))).substr(0, 99), "to [ip]\n\nlast");
  const json::Value info = Must(json::Parse(Must(files.ReadFile(scratch.Path("out/info.json")))));
  EXPECT_EQ(info["version"], json::Value("1.2.3"));
  EXPECT_EQ(info["serverId"], json::Value("[host]"));
}

}  // namespace
}  // namespace brindlex::diagnostics
