// Cryptographic primitives over OpenSSL: digests (SHA-256, MD5), HMAC-SHA256,
// HKDF-SHA256, Ed25519 verification, AES-256-GCM, secure random bytes,
// constant-time comparison and wiping of secrets.
//
// Calls that can fail return Result/Status; their errors carry OpenSSL's own
// reason text when it has one.

#ifndef TOLVENAR_CORE_CRYPTO_H_
#define TOLVENAR_CORE_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// The bytes of a text, without copying.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lower-case hexadecimal digits of `data`.
std::string ToHex(std::span<const uint8_t> data);

// Overwrites `data` with zeros in a way the compiler cannot elide.
void Wipe(std::span<uint8_t> data);

// Wipes the characters of `s` (as Wipe does) and leaves it empty. Only the
// string's present buffer is wiped: buffers it outgrew were freed as they
// were.
void WipeString(std::string& s);

// A fixed-size byte buffer for key material, wiped when destroyed. Move-only;
// a moved-from buffer is empty.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t size);
  explicit SecureBytes(std::span<const uint8_t> data);
  ~SecureBytes();
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  void Release();

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Streaming message digest over an OpenSSL EVP context. Finalize() ends it;
// an Update after that, or any OpenSSL failure, makes Finalize fail.
class DigestHasher {
 public:
  DigestHasher(DigestHasher&&) noexcept;
  DigestHasher& operator=(DigestHasher&&) noexcept;
  ~DigestHasher();

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(Bytes(data)); }

 protected:
  struct Ctx;
  explicit DigestHasher(std::unique_ptr<Ctx> ctx);
  // Starts a context for the named algorithm ("SHA2-256", "MD5").
  static Result<std::unique_ptr<Ctx>> Start(const char* algorithm);
  // Writes exactly out.size() digest bytes.
  Status FinalizeInto(std::span<uint8_t> out);

 private:
  std::unique_ptr<Ctx> ctx_;
};

class Sha256Hasher : public DigestHasher {
 public:
  static Result<Sha256Hasher> Create();
  Result<Sha256Digest> Finalize();

 private:
  using DigestHasher::DigestHasher;
};

class Md5Hasher : public DigestHasher {
 public:
  static Result<Md5Hasher> Create();
  Result<Md5Digest> Finalize();

 private:
  using DigestHasher::DigestHasher;
};

// One-shot digests.
Result<Sha256Digest> Sha256(std::span<const uint8_t> data);
Result<Sha256Digest> Sha256(std::string_view data);
Result<Md5Digest> Md5(std::span<const uint8_t> data);
Result<Md5Digest> Md5(std::string_view data);

// HMAC-SHA256 of `data` under `key` (any key length).
Result<Sha256Digest> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-SHA256 (extract, then expand) of `ikm` to `length` bytes; an empty salt
// means the all-zero salt. Fails for length 0 or above 255 * 32.
Result<SecureBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length);

// The error that Ed25519Verify returns for a well-formed signature that does
// not verify; test with tv::Is.
const Error& ErrBadSignature();

// Checks a pure Ed25519 signature (64 bytes) of `message` under a 32-byte
// public key. Ok only when it verifies; wrong sizes and invalid keys fail
// with their own errors, a mismatch with ErrBadSignature().
Status Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

inline constexpr size_t kAesGcmKeyLen = 32;
inline constexpr size_t kAesGcmNonceLen = 12;
inline constexpr size_t kAesGcmTagLen = 16;

// AES-256-GCM with a 32-byte key and a 12-byte nonce: the ciphertext followed
// by the 16-byte tag.
Result<std::vector<uint8_t>> Aes256GcmEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);

// Opens ciphertext-then-tag from Aes256GcmEncrypt. Fails, returning no
// plaintext, when the tag does not authenticate the ciphertext and `aad`.
Result<std::vector<uint8_t>> Aes256GcmDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// AES-256-GCM opening of many messages under one key: the key schedule is set
// up once and wiped when the object goes away. Move-only; one thread at a time.
class Aes256GcmOpener {
 public:
  // Fails for a key that is not 32 bytes or when the cipher cannot be set up.
  static Result<Aes256GcmOpener> Create(std::span<const uint8_t> key);
  Aes256GcmOpener(Aes256GcmOpener&&) noexcept;
  Aes256GcmOpener& operator=(Aes256GcmOpener&&) noexcept;
  ~Aes256GcmOpener();

  // Opens ciphertext-then-tag into `out`, which must hold exactly
  // sealed.size() - 16 bytes. When the tag does not authenticate the
  // ciphertext and `aad`, fails and leaves `out` all zeros.
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
              std::span<uint8_t> out);

 private:
  struct Ctx;
  explicit Aes256GcmOpener(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// Fills `out` from the OpenSSL CSPRNG.
Status RandomBytes(std::span<uint8_t> out);

// True when a and b hold the same bytes; the time taken depends only on the
// lengths. Different lengths compare unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tv::crypto

#endif  // TOLVENAR_CORE_CRYPTO_H_
