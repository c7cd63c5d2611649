#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace brindlex::os {

// Encrypts data so that only this account on this machine can read it again. One thread at a time.
class Protector {
 public:
  virtual ~Protector() = default;

  virtual Result<ByteVector> Protect(Bytes plain) = 0;

  // Fails for data that is damaged, or was protected elsewhere or with other entropy.
  virtual Result<ByteVector> Unprotect(Bytes sealed) = 0;
};

// The system's data protection. Windows keeps the key itself; Linux keeps it in `key_file`, which
// is created on first use.
std::unique_ptr<Protector> NewProtector(std::string entropy, std::string key_file);

}  // namespace brindlex::os
