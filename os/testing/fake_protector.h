#pragma once

#include <algorithm>

#include "os/protector.h"

namespace brindlex::os {

// Disguises data instead of encrypting it, and refuses what it did not write whole.
class FakeProtector final : public Protector {
 public:
  explicit FakeProtector(std::string entropy = "fake") : mark_('<' + std::move(entropy) + '>') {}

  Result<ByteVector> Protect(Bytes plain) override {
    return ToVector(AsBytes(mark_ + Inverted(AsText(plain)) + mark_));
  }

  Result<ByteVector> Unprotect(Bytes sealed) override {
    const std::string_view text = AsText(sealed);
    if (text.size() < 2 * mark_.size() || !text.starts_with(mark_) || !text.ends_with(mark_)) {
      return Error("the data is not authentic");
    }
    return ToVector(AsBytes(Inverted(text.substr(mark_.size(), text.size() - 2 * mark_.size()))));
  }

 private:
  static std::string Inverted(std::string_view text) {
    std::string inverted(text);
    for (char& c : inverted) c = static_cast<char>(~c);
    return inverted;
  }

  const std::string mark_;
};

}  // namespace brindlex::os
