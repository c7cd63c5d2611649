/*
 * Checks on a fake file system what an export leaves in its folder: which earlier bundles survive
 * a success, and that a failure at any of five file operations leaves nothing.
 */
#include "desktop/service/internal/diagnostics/export.h"

#include <re2/re2.h>

#include "base/testing/results.h"
#include "os/testing/fake_files.h"

namespace brindlex::diagnostics {
namespace {

// Noon UTC on 15 January 2027. The local date is then the 15th or 16th, which the pattern
// `2027011\d` allows for.
const WallTime kNow = FromUnixSeconds(1'800'014'400);

std::string PathOf(std::string_view name) { return os::JoinPath("root", name); }

TEST(ExportTest, ClearsOutOldBundlesAndAbandonedOnes) {
  os::FakeFiles files;
  // The "0" sorts these before the new bundle, whose name goes on with "2027".
  const std::string prefix = "brindlex-diagnostics-0";
  for (const char* name : {"1.zip", "2.zip", "3.zip", "4.zip"}) {
    files.PutFile(PathOf(prefix + name), "");
  }
  // One minute to either side of the hour after which a partial file counts as abandoned.
  files.Put(PathOf(prefix + "5.zip.part"), {.info = {.modified = kNow - 61min}});
  files.Put(PathOf(prefix + "6.zip.part"), {.info = {.modified = kNow - 59min}});
  files.PutFile(PathOf("other.zip"), "");

  const std::string name = os::BaseName(Must(Export(files, "root", {}, kNow, {})));
  EXPECT_TRUE(RE2::FullMatch(name, R"(brindlex-diagnostics-2027011\d-\d{6}-[0-9a-f]{8}\.zip)"));
  EXPECT_EQ(Must(files.List("root")),
            (std::vector<std::string>{prefix + "3.zip", prefix + "4.zip", prefix + "6.zip.part",
                                      name, "other.zip"}));
}

TEST(ExportTest, LeavesNothingBehindWhenItFails) {
  for (const std::string_view failing : {"open", "read", "write", "close", "rename"}) {
    os::FakeFiles files;
    files.PutFile("service.log", "a line\n");
    // Removal is never made to fail, so `Export` can still discard its partial file.
    files.SetFault([&](std::string_view operation, const auto&) {
      return operation == failing ? Result<>(os::kErrPermission) : Result<>();
    });
    EXPECT_TRUE(Export(files, "root", {"service.log"}, kNow, {}).Is(os::kErrPermission)) << failing;
    EXPECT_TRUE(Must(files.List("root")).empty()) << failing;
  }
}

}  // namespace
}  // namespace brindlex::diagnostics
