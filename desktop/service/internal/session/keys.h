#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/service/internal/secret/string.h"

namespace brindlex::session {

// An X25519 key pair, in Base64.
struct KeyPair {
  secret::String private_key = {};
  std::string public_key = {};
};

// Whether `text` is the standard Base64 of 32 bytes, and nothing besides.
bool IsKey(std::string_view text);

// A fresh pair from the secure random source.
KeyPair NewKeyPair();

// The public half of a private key.
Result<std::string> PublicKey(const secret::String& private_key);

// A random UUID of version 4.
secret::String NewVLESSID();

// Keeps one tunnel key pair for each account, so that no node can tell that two accounts share a
// device. Called from any thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The account's pair, which is made and stored if there is no usable one.
  virtual Result<session::KeyPair> KeyPair(const std::string& account) = 0;

  // Makes and stores a new pair for the account.
  virtual Result<session::KeyPair> ReplaceKeyPair(const std::string& account) = 0;
};

}  // namespace brindlex::session
