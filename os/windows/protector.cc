#include "os/protector.h"

#include "os/errors.h"
#include "os/windows/win32.h"

// Needs windows.h before it.
#include <wincrypt.h>

namespace brindlex::os {
namespace {

// The system only reads through the pointer.
DATA_BLOB BlobOf(Bytes bytes) {
  return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

ByteVector TakeOutput(const DATA_BLOB& output) {
  const LocalMemory owned(output.pbData);
  ByteVector bytes(output.pbData, output.pbData + output.cbData);
  SecureZeroMemory(output.pbData, output.cbData);
  return bytes;
}

class DataProtection final : public Protector {
 public:
  explicit DataProtection(std::string entropy) : entropy_(std::move(entropy)) {}

  Result<ByteVector> Protect(Bytes plain) override { return Apply(CryptProtectData, plain); }
  Result<ByteVector> Unprotect(Bytes sealed) override { return Apply(CryptUnprotectData, sealed); }

 private:
  template <typename Operation>
  Result<ByteVector> Apply(Operation operation, Bytes bytes) const {
    DATA_BLOB input = BlobOf(bytes);
    DATA_BLOB entropy = BlobOf(AsBytes(entropy_));
    DATA_BLOB output{};
    if (!operation(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                   &output)) {
      return LastError();
    }
    return TakeOutput(output);
  }

  const std::string entropy_;
};

}  // namespace

std::unique_ptr<Protector> NewProtector(std::string entropy, std::string /*key_file*/) {
  return std::make_unique<DataProtection>(std::move(entropy));
}

}  // namespace brindlex::os
