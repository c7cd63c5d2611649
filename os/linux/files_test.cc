/*
 * Checks what is particular to files on Linux: links are handled as links, a private folder keeps
 * what is made inside it private, and the protector refuses a key file with loosened permissions.
 * Each test works in a scratch folder of its own.
 */
#include "os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/results.h"
#include "os/protector.h"
#include "os/testing/scratch.h"

namespace brindlex::os {
namespace {

TEST(LinuxFilesTest, SeesAndRemovesALinkWithoutFollowingIt) {
  const Scratch scratch;
  Files& files = Files::System();
  ASSERT_OK(files.MakeFolders(scratch.Path("target")));
  ASSERT_EQ(symlink("target", scratch.Path("link").c_str()), 0);

  EXPECT_TRUE(Must(files.Stat(scratch.Path("link"))).link);
  EXPECT_OK(files.Remove(scratch.Path("link")));
  // The target must still be there, which shows that the link alone was removed.
  EXPECT_OK(files.Stat(scratch.Path("target")));
}

TEST(LinuxFilesTest, OthersCannotReadWhatIsCreatedInAPrivateFolder) {
  const Scratch scratch;
  ASSERT_OK(Files::System().MakeFolder(scratch.Path("data"), Security::kPrivate));
  ASSERT_OK(Files::System().MakeFolders(scratch.Path("data/logs")));
  // The log lies two levels down, so its mode shows that privacy passed through the folder
  // between.
  ASSERT_OK(Files::System().Open(scratch.Path("data/logs/log"), OpenMode::kAppend));

  struct stat status {};
  ASSERT_EQ(stat(scratch.Path("data/logs/log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(LinuxProtectorTest, RefusesAKeyThatOthersCanRead) {
  const Scratch scratch;
  const auto protector = NewProtector("entropy", scratch.Path("key"));
  ASSERT_OK(protector->Protect(AsBytes("secret")));
  // The first Protect has left the key file behind, so its mode can be changed here.
  ASSERT_EQ(chmod(scratch.Path("key").c_str(), 0644), 0);
  EXPECT_FALSE(protector->Protect(AsBytes("secret")));
}

}  // namespace
}  // namespace brindlex::os
