#include "os/protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/cleanup.h"
#include "base/crypto/aead.h"
#include "base/crypto/secret.h"
#include "base/random.h"
#include "os/files.h"
#include "os/linux/descriptor.h"

namespace brindlex::os {
namespace {

using crypto::Aead;
using crypto::kAeadNonceSize;
using crypto::kAeadTagSize;

constexpr ssize_t kKeySize = 32;
using Key = crypto::Secret<kKeySize>;

Result<Key> ReadKey(const std::string& path) {
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd || fstat(fd.get(), &status) != 0) return PathError("open", path, LastError());
  if (status.st_uid != geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Errorf("{} is not this account's alone", path);
  }

  Key key;
  if (read(fd.get(), key.data(), kKeySize) != kKeySize) return Errorf("{} is damaged", path);
  return key;
}

// The key gets its name only once it is whole and on the disk.
Result<Key> CreateKey(const std::string& path) {
  std::string temporary = path + ".XXXXXX";
  const Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return PathError("create", path, LastError());
  const Cleanup discard([&] { unlink(temporary.c_str()); });

  Key key;
  RandomBytes(key);
  if (write(fd.get(), key.data(), kKeySize) != kKeySize || fsync(fd.get()) != 0) {
    return PathError("write", path, LastError());
  }
  RETURN_IF_ERROR(Files::System().Rename(temporary, path));
  return key;
}

// Sealed data is a random nonce, the ciphertext and its tag; the entropy is authenticated with it.
class KeyFileProtector final : public Protector {
 public:
  KeyFileProtector(std::string entropy, std::string key_file)
      : entropy_(std::move(entropy)), key_file_(std::move(key_file)) {}

  Result<ByteVector> Protect(Bytes plain) override {
    Result<Key> key = ReadKey(key_file_);
    if (key.Is(kErrNotExist)) key = CreateKey(key_file_);
    RETURN_IF_ERROR(key);

    ByteVector sealed(kAeadNonceSize + plain.size() + kAeadTagSize);
    const MutableBytes nonce = MutableBytes(sealed).first(kAeadNonceSize);
    RandomBytes(nonce);
    Aead(Aead::kChaCha20Poly1305, *key)
        .Seal(nonce, plain, AsBytes(entropy_), MutableBytes(sealed).subspan(kAeadNonceSize));
    return sealed;
  }

  Result<ByteVector> Unprotect(Bytes sealed) override {
    if (sealed.size() < kAeadNonceSize + kAeadTagSize) return Error("the data is cut short");
    ASSIGN_OR_RETURN(const Key key, ReadKey(key_file_));

    ByteVector plain(sealed.size() - kAeadNonceSize - kAeadTagSize);
    Aead cipher(Aead::kChaCha20Poly1305, key);
    if (!cipher.Open(sealed.first(kAeadNonceSize), sealed.subspan(kAeadNonceSize),
                     AsBytes(entropy_), plain)) {
      return Error("the data is not authentic");
    }
    return plain;
  }

 private:
  const std::string entropy_;
  const std::string key_file_;
};

}  // namespace

std::unique_ptr<Protector> NewProtector(std::string entropy, std::string key_file) {
  return std::make_unique<KeyFileProtector>(std::move(entropy), std::move(key_file));
}

}  // namespace brindlex::os
