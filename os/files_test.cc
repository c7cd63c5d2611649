/*
 * Checks one file system contract twice, on the machine's real file system and on a fake, so that
 * code tested with the fake can rely on the two behaving alike. The bool parameter picks the side:
 * the parameterised tests go through files_ alone and build their paths with Path. Two further
 * tests stand outside the fixture, one for modification times and one that takes real and fake
 * protectors through the same loop.
 */
#include "os/files.h"

#include "base/clock.h"
#include "base/testing/results.h"
#include "os/testing/fake_files.h"
#include "os/testing/fake_protector.h"
#include "os/testing/scratch.h"

namespace brindlex::os {
namespace {

// The contract that the real file system and the fake share.
class FilesTest : public testing::TestWithParam<bool> {
 protected:
  std::string Path(std::string_view name) const {
    return GetParam() ? scratch_.Path(name) : JoinPath("root", name);
  }

  void Write(const std::string& path, OpenMode mode, std::string_view text) {
    const auto file = Must(files_.Open(path, mode));
    ASSERT_OK(file->Write(AsBytes(text)));
    ASSERT_OK(file->Close());
  }

  Scratch scratch_;
  FakeFiles fake_;
  Files& files_ = GetParam() ? Files::System() : fake_;
};
INSTANTIATE_TEST_SUITE_P(FakeAndReal, FilesTest, testing::Bool());

TEST_P(FilesTest, KeepsBytesAndUnicodeNamesAsGiven) {
  const std::string path = Path("größe-日本.txt");
  // 0x1A ends a file that Windows reads in text mode, so what is appended after it comes back only
  // if files are opened as binary.
  Write(path, OpenMode::kCreateNew, "one\n\x1a");
  EXPECT_TRUE(files_.Open(path, OpenMode::kCreateNew).Is(kErrExist));
  Write(path, OpenMode::kAppend, "two\r\n");

  EXPECT_EQ(Must(files_.List(ParentPath(path))), std::vector<std::string>{"größe-日本.txt"});
  // Five bytes from each write; a newline translated on the way would change the sum.
  EXPECT_EQ(Must(Must(files_.Open(path, OpenMode::kAppend))->Size()), 10u);
  const auto file = Must(files_.Open(path, OpenMode::kRead));
  ASSERT_OK(file->Seek(3));
  EXPECT_EQ(Must(ReadToEnd(*file)), "\n\x1atwo\r\n");
}

TEST_P(FilesTest, ReportsWhatIsMissingAsSuch) {
  // The second path lacks its parent too, which Windows reports with a different code; both must
  // come out as kErrNotExist.
  for (const std::string& path : {Path("missing"), JoinPath(Path("missing"), "below")}) {
    EXPECT_TRUE(files_.ReadFile(path).Is(kErrNotExist));
    EXPECT_TRUE(files_.Stat(path).Is(kErrNotExist));
    EXPECT_TRUE(files_.List(path).Is(kErrNotExist));
    EXPECT_TRUE(files_.Remove(path).Is(kErrNotExist));
    EXPECT_TRUE(files_.Rename(path, Path("other")).Is(kErrNotExist));
  }
}

TEST_P(FilesTest, RenameReplacesAFileAndMovesAFolderWhole) {
  const std::string inner = JoinPath(Path("a"), "b");
  ASSERT_OK(files_.MakeFolders(inner));
  Write(JoinPath(inner, "old"), OpenMode::kCreateNew, "old");
  Write(JoinPath(inner, "new"), OpenMode::kCreateNew, "new");
  ASSERT_OK(files_.Rename(JoinPath(inner, "new"), JoinPath(inner, "old")));
  ASSERT_OK(files_.Rename(inner, Path("c")));

  EXPECT_EQ(Must(files_.ReadFile(JoinPath(Path("c"), "old"))), "new");
  // Refused because the folder still holds "old". Folder a is empty since b moved out, so it goes.
  EXPECT_FALSE(files_.Remove(Path("c")));
  EXPECT_OK(files_.Remove(Path("a")));
}

TEST_P(FilesTest, APrivateFolderIsOursAndIsMadeOnlyOnce) {
  ASSERT_OK(files_.MakeFolder(Path("data"), Security::kPrivate));
  EXPECT_TRUE(files_.MakeFolder(Path("data"), Security::kPrivate).Is(kErrExist));
  EXPECT_TRUE(Must(files_.Stat(Path("data"))).folder);
  // The owner depends on the account that runs the test, so only a stranger is ruled out.
  EXPECT_NE(Must(files_.OwnerOf(Path("data"))), Owner::kOther);
}

TEST(RealFilesTest, ReportsWhenAFileWasModified) {
  const Scratch scratch;
  const WallTime modified = Must(Files::System().Stat(scratch.folder())).modified;
  EXPECT_LT(std::chrono::abs(Clock::System().WallNow() - modified), 10min);
}

TEST(ProtectorTest, OpensOnlyWhatWasSealedWholeWithTheSameEntropy) {
  const Scratch scratch;
  for (const bool real : {false, true}) {
    // A new protector for each call, so that opening can't lean on anything the sealing object
    // kept in memory.
    const auto make = [&](const std::string& entropy) -> std::unique_ptr<Protector> {
      if (real) return NewProtector(entropy, scratch.Path("key"));
      return std::make_unique<FakeProtector>(entropy);
    };

    const ByteVector sealed = Must(make("ours")->Protect(AsBytes("a refresh token")));
    EXPECT_EQ(AsText(sealed).find("refresh"), std::string_view::npos);
    EXPECT_EQ(AsText(Must(make("ours")->Unprotect(sealed))), "a refresh token");
    EXPECT_FALSE(make("theirs")->Unprotect(sealed));
    EXPECT_FALSE(make("ours")->Unprotect(Bytes(sealed).first(sealed.size() - 1)));
    EXPECT_FALSE(make("ours")->Unprotect({}));
  }
}

}  // namespace
}  // namespace brindlex::os
