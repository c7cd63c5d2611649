// The wrappers against the vectors that their standards publish.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto/aead.h"
#include "base/crypto/chacha20.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/ml_kem.h"
#include "base/crypto/x25519.h"
#include "base/testing/results.h"

namespace brindlex::crypto {
namespace {

// At 114 bytes this fills one 64-byte ChaCha20 block and 50 bytes of a second, so the vectors also
// cover the step to the next block and a partial one.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

// The text may decode to at most 32 bytes, because the copy does not check the room in the array.
// A shorter text leaves the rest zero.
std::array<uint8_t, 32> Key(std::string_view text) {
  std::array<uint8_t, 32> key{};
  std::ranges::copy(Hex(text), key.begin());
  return key;
}

// The bytes go up by one from `first` and wrap from 0xff to 0x00. Counting(0xf0, 10) gives f0 to
// f9.
ByteVector Counting(uint8_t first, size_t size) {
  ByteVector bytes(size);
  for (uint8_t& byte : bytes) byte = first++;
  return bytes;
}

TEST(HashTest, DigestsInputThatArrivesInPieces) {
  const std::pair<Hash, std::string_view> cases[] = {
      {Hash::kSha256, "ba7816bf8f01cfea"},  {Hash::kSha384, "cb00753f45a35e8b"},
      {Hash::kSha512, "ddaf35a193617aba"},  {Hash::kBlake2s, "508c5e8c327c14e2"},
      {Hash::kBlake2b, "ba80a53f981c4d0d"},
  };
  for (const auto& [hash, start] : cases) {
    // Hasher::Digest stops the process unless the buffer has exactly the digest's size.
    ByteVector digest(DigestSize(hash));
    Hasher hasher(hash);
    hasher.Update(AsBytes("a")).Digest(digest);
    // The Digest after "a" must leave the running state alone, or this one would not be the digest
    // of "abc". It overwrites the earlier result, which is not checked.
    hasher.Update(AsBytes("bc")).Digest(digest);
    // The table holds the first eight bytes of each digest, which are 16 hex digits.
    EXPECT_EQ(HexEncode(digest).substr(0, start.size()), start);
  }
}

TEST(HashTest, DerivesKeysWithAndWithoutSalt) {
  const ByteVector secret(22, 0x0b);
  // 42 bytes are one whole SHA-256 output and 10 bytes of a second, so the expansion has to chain
  // two rounds and cut the last.
  ByteVector out(42);

  Hkdf(Hash::kSha256, Counting(0, 13), secret, Counting(0xf0, 10), out);
  EXPECT_EQ(HexEncode(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // Empty spans must act as an empty salt and info, not as parameters left out, which is what
  // NonNull in hash.cc sees to.
  Hkdf(Hash::kSha256, {}, secret, {}, out);
  EXPECT_EQ(HexEncode(out),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 4231, cases 2 and 6: a short key, and one longer than a block, which is hashed first.
TEST(HashTest, AuthenticatesWithShortAndLongKeys) {
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      HexEncode(HmacSha256(ByteVector(131, 0xaa),
                           AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The 16-byte digest sets its size in the parameter block, so it is not the 32-byte one cut short.
// The value comes from an independent implementation of RFC 7693.
TEST(HashTest, KeysBlake2sWithAShortDigest) {
  const ByteVector key = Counting(0, 32);
  EXPECT_EQ(HexEncode(Blake2sMac128(key, AsBytes("abc"))), "61ba5f165c194692e09d12520cc4c74a");
}

TEST(AeadTest, SealsInPlaceAndRefusesWhatWasChanged) {
  const struct {
    Aead::Algorithm algorithm;
    ByteVector key, nonce, associated, plaintext;
    std::string_view tag;
  } cases[] = {
      {Aead::kChaCha20Poly1305, Counting(0x80, 32), Hex("070000004041424344454647"),
       Hex("50515253c0c1c2c3c4c5c6c7"), ToVector(AsBytes(kSunscreen)),
       "1ae10b594f09e26a7e902ecbd0600691"},
      {Aead::kAes128Gcm,
       ByteVector(16),
       ByteVector(12),
       {},
       ByteVector(16),
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {Aead::kAes256Gcm,
       ByteVector(32),
       ByteVector(12),
       {},
       {},
       "530f8afbc74536b9a963b4f1c4cb738b"},
  };
  for (const auto& c : cases) {
    // The cipher starts with a key of 0x01 bytes, so the tags below match only if SetKey really
    // replaces it.
    Aead aead(c.algorithm, ByteVector(c.key.size(), 1));
    aead.SetKey(c.key);

    ByteVector sealed = c.plaintext;
    // Seal gets the front of this buffer as its input and the whole of it as its output, so the
    // tag needs its room at the end beforehand.
    sealed.resize(sealed.size() + kAeadTagSize);
    aead.Seal(c.nonce, Bytes(sealed).first(c.plaintext.size()), c.associated, sealed);
    EXPECT_EQ(HexEncode(Bytes(sealed).last(kAeadTagSize)), c.tag);

    ByteVector opened(c.plaintext.size());
    // With a plaintext this flips a bit of the ciphertext. In the last case the plaintext is
    // empty, so the first byte belongs to the tag, and a changed tag is covered too.
    sealed.front() ^= 1;
    EXPECT_FALSE(aead.Open(c.nonce, sealed, c.associated, opened));
    // The buffer began as zeros, so a refused message must leave no plaintext in it.
    EXPECT_TRUE(ConstantTimeIsZero(opened));

    // The same XOR again restores the byte, which shows that the refusal came from that one bit
    // and did not spoil the cipher for later calls.
    sealed.front() ^= 1;
    EXPECT_TRUE(aead.Open(c.nonce, sealed, c.associated, opened));
    EXPECT_EQ(opened, c.plaintext);
  }
}

TEST(ChaCha20Test, EveryCallStartsTheKeystreamAfresh) {
  ChaCha20 cipher(ByteVector(kChaCha20KeySize, 0));
  for (int call = 0; call < 2; ++call) {
    // The data is zeros, so what comes out is the keystream itself. Were its position kept between
    // calls, the second round would give the bytes from offset 8 on.
    ByteVector data(8);
    cipher.Xor(ByteVector(kChaCha20NonceSize), data);
    EXPECT_EQ(HexEncode(data), "76b8e0ada0f13d90");
  }
}

TEST(ChaCha20Test, SealsWithALongNonce) {
  const ByteVector key = Counting(0x80, 32);
  const ByteVector nonce = Counting(0x40, 24);
  const ByteVector associated = Hex("50515253c0c1c2c3c4c5c6c7");

  ByteVector sealed(kSunscreen.size() + kAeadTagSize);
  XChaChaSeal(key, nonce, AsBytes(kSunscreen), associated, sealed);
  EXPECT_EQ(HexEncode(Bytes(sealed).last(kAeadTagSize)), "c0875924c1c7987947deafd8780acf49");

  ByteVector opened(kSunscreen.size());
  // Only the associated data differs from the next call, so it must be bound to the tag even
  // though it is not part of the sealed bytes.
  EXPECT_FALSE(XChaChaOpen(key, nonce, sealed, {}, opened));
  EXPECT_TRUE(XChaChaOpen(key, nonce, sealed, associated, opened));
  EXPECT_EQ(AsText(opened), kSunscreen);
}

TEST(X25519Test, AgreesOnASecretAndRefusesLowOrderPoints) {
  // The first byte, 0x77, has its low three bits set, so this key is not clamped. The published
  // answers come out only because the curve operation clamps the scalar itself.
  const X25519Private key(Key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const X25519Public peer = Key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  EXPECT_EQ(HexEncode(X25519PublicKey(key)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(X25519(key, peer).value()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The empty braces are the point with coordinate 0, and {1} is coordinate 1, as the least
  // significant byte comes first. Both have low order and would give an all-zero secret.
  EXPECT_FALSE(X25519(key, {}));
  EXPECT_FALSE(X25519(key, {1}));
}

// The public keys are over a kilobyte each, so their SHA-256 stands in for them.
TEST(MlKemTest, DerivesThePublishedKeysAndSharesASecret) {
  Secret<64> seed;
  std::ranges::copy(Hex("7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d"
                        "8626ed79d451140800e03b59b956f8210e556067407d13dc90fa9e8b872bfb8f"),
                    seed.data());
  const std::pair<MlKem, std::string_view> cases[] = {
      {MlKem::k768, "86adbca81f4fee893e2fb58fb98aa2fe188f501fed268d7f4056f8c05c4e53c4"},
      {MlKem::k1024, "61b95ec8c32ae85ad7a17ae5b9c2dfb083e05f767da3ba9a0a8092ea6b4cbf7a"},
  };
  for (const auto& [parameters, digest] : cases) {
    const MlKemKey key(parameters, seed);
    EXPECT_EQ(HexEncode(Sha256(key.EncapsulationKey())), digest);

    // Encapsulation is randomised, so there is no fixed secret to compare with; the two sides are
    // compared with each other.
    const Encapsulation sent = Encapsulate(parameters, key.EncapsulationKey()).value();
    EXPECT_EQ(HexEncode(key.Decapsulate(sent.ciphertext).value()), HexEncode(sent.secret));
    // An unrelated key still yields a value for a ciphertext of the right size, so this checks for
    // a different secret and not for a failure.
    EXPECT_NE(HexEncode(MlKemKey(parameters).Decapsulate(sent.ciphertext).value()),
              HexEncode(sent.secret));
    EXPECT_FALSE(key.Decapsulate(Bytes(sent.ciphertext).subspan(1)));
    // The size is right, but the coefficients are packed in 12 bits each, and 0xfff is 4095,
    // beyond the modulus 3329. The key must be refused for its content.
    EXPECT_FALSE(Encapsulate(parameters, ByteVector(key.EncapsulationKey().size(), 0xff)));
  }
}

TEST(Ed25519Test, AcceptsOnlyTheSignedMessage) {
  const ByteVector key = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const ByteVector signature =
      Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

  EXPECT_TRUE(Ed25519Verify(key, Hex("72"), signature));
  EXPECT_FALSE(Ed25519Verify(key, Hex("73"), signature));
  // A short signature and an empty key are answered by the size checks, before OpenSSL sees them.
  EXPECT_FALSE(Ed25519Verify(key, Hex("72"), Bytes(signature).first(63)));
  EXPECT_FALSE(Ed25519Verify({}, Hex("72"), signature));
}

// Under ThreadSanitizer: OpenSSL's first allocation must not race with another thread's.
TEST(OpenSslTest, ThreadsMayEnterTogether) {
  // The threads join when the vector is destroyed at the end of the test, so their expectations
  // are all in before it finishes.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      Aead aead(Aead::kChaCha20Poly1305, ByteVector(32));
      ByteVector sealed(kAeadTagSize);
      aead.Seal(ByteVector(kAeadNonceSize), {}, {}, sealed);
      EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))).substr(0, 8), "ba7816bf");
    });
  }
}

}  // namespace
}  // namespace brindlex::crypto
