#include "desktop/service/internal/store/folder.h"

#include "base/testing/results.h"
#include "os/testing/fake_files.h"

namespace brindlex::store {
namespace {

using os::JoinPath;
using os::Owner;

class FolderTest : public testing::Test {
 protected:
  Result<> Run() { return Prepare(files_, folder_, WallTime(42ns)); }

  void Fail(std::string_view failing, const std::string& at) {
    files_.SetFault([=](std::string_view operation, const std::string& path) {
      return operation == failing && path == at ? Result<>(os::kErrPermission) : Result<>();
    });
  }

  os::FakeFiles files_;
  const std::string folder_ = JoinPath("root", "data");
  const std::string aside_ = folder_ + ".foreign-42";
};

TEST_F(FolderTest, ReplacesWhateverElseStandsInItsPlace) {
  const struct {
    os::FakeFiles::Entry squatter;
    bool kept;
  } cases[] = {
      {{.info = {.folder = true, .link = true}}, false},
      {{.content = "a plain file"}, true},
      {{.info = {.folder = true}, .owner = Owner::kOther}, true},
  };
  for (const auto& [squatter, kept] : cases) {
    files_.Remove(aside_).IgnoreError();
    files_.Put(folder_, squatter);
    ASSERT_OK(Prepare(files_, JoinPath(folder_, ""), WallTime(42ns)));
    EXPECT_EQ(files_.Find(aside_).has_value(), kept);
    EXPECT_EQ(files_.Find(folder_)->security, os::Security::kPrivateOwned);
    EXPECT_OK(files_.Remove(folder_));
  }
}

TEST_F(FolderTest, SecuresItsOwnFolderAndMovesOutOnlyWhatIsKnownToBeForeign) {
  files_.Put(folder_, {.info = {.folder = true}});
  files_.Put(JoinPath(folder_, "ours"), {.owner = Owner::kAdministrators});
  files_.Put(JoinPath(folder_, "theirs"), {.owner = Owner::kOther});
  files_.Put(JoinPath(folder_, "link"), {.info = {.link = true}});
  files_.Put(JoinPath(folder_, "unknown"), {.owner = Owner::kOther});
  Fail("owner", JoinPath(folder_, "unknown"));

  ASSERT_OK(Run());
  EXPECT_EQ(Must(files_.List(folder_)), (std::vector<std::string>{"ours", "unknown"}));
  EXPECT_TRUE(files_.Find(aside_ + "-theirs"));
  EXPECT_EQ(files_.Find(folder_)->security, os::Security::kPrivateOwned);
}

TEST_F(FolderTest, FailsRatherThanUseAFolderItCouldNotMakeItsOwn) {
  const std::string planted = JoinPath(folder_, "state.json");
  files_.Put(folder_, {.info = {.folder = true}});
  files_.Put(planted, {.owner = Owner::kOther});

  for (const auto& [operation, path] :
       {std::pair{"owner", folder_}, {"secure", folder_}, {"list", folder_}, {"rename", planted}}) {
    Fail(operation, path);
    EXPECT_TRUE(Run().Is(os::kErrPermission)) << operation;
  }
}

}  // namespace
}  // namespace brindlex::store
