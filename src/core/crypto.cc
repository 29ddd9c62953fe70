/*
 * Wraps OpenSSL's EVP calls so that C++ callers pass spans and get back a Result or Status instead
 * of return codes and raw handles. Unique pointers own each OpenSSL context, so early returns free
 * them, and SslError turns the thread's error queue into the returned message. The fetched
 * algorithms sit in function-local statics shared by the whole process, and callers test them for
 * null before use. Hashers and the GCM opener keep their OpenSSL state behind a private Ctx. Both
 * GCM decryption routes end in GcmOpen, which sets nonce, associated data, ciphertext and tag in
 * that order before the final check.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace tv::crypto {
namespace {

// OpenSSL takes int lengths; longer inputs go in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

// A non-null pointer for empty inputs: some OpenSSL calls treat NULL as
// "not given" rather than as zero bytes.
const uint8_t* Ptr(std::span<const uint8_t> s) {
  // Static, so the address stays valid after the return. The size passed beside it is still 0, so
  // the byte itself is not read.
  static const uint8_t kNone = 0;
  return s.empty() ? &kNone : s.data();
}

// "<what>: <OpenSSL reason>", draining OpenSSL's error queue of this thread.
Error SslError(std::string_view what) {
  // Takes the oldest entry of the queue, which is normally the first cause. The rest is dropped
  // below, or it would turn up in the message of some later, unrelated failure.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets a failed *_new() result be stored first and tested afterwards.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Algorithms are fetched once per process and shared (they are immutable).
const EVP_MD* FetchMd(const char* name) {
  // Each algorithm needs its own branch with its own static, because a static is filled only once.
  // Any name other than "SHA2-256" gets MD5 here. A failed fetch is kept as null, so later calls
  // report the digest as unavailable too.
  if (std::strcmp(name, "SHA2-256") == 0) {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
  }
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

// May return null when the fetch failed. Encrypt, decrypt and Aes256GcmOpener::Create test for
// that before they set up a context, and GcmOpen relies on it.
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// The init calls receive bare pointers for key and nonce and read 32 and 12 bytes from them, so
// the lengths have to be right before OpenSSL sees them.
Status CheckGcmSizes(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  if (key.size() != kAesGcmKeyLen) return Fail(Errorf("aes-256-gcm: key must be 32 bytes, got {}", key.size()));
  if (nonce.size() != kAesGcmNonceLen) {
    return Fail(Errorf("aes-256-gcm: nonce must be 12 bytes, got {}", nonce.size()));
  }
  return Ok();
}

// Runs the cipher over `in` into `out` (same size), in int-sized pieces.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
  // An input of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB. Empty input skips the loop and
  // counts as success.
  for (size_t pos = 0; pos < in.size();) {
    size_t n = std::min(kMaxPiece, in.size() - pos);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + pos, &written, in.data() + pos, static_cast<int>(n)) != 1) return false;
    // GCM works as a stream: each call gives out as many bytes as it takes in. `out + pos` depends
    // on that, so any other count is a failure.
    if (static_cast<size_t>(written) != n) return false;
    pos += n;
  }
  return true;
}

// A null output pointer tells OpenSSL that the bytes are associated data, authenticated but not
// encrypted. It has to run after the nonce is set and before the first CipherUpdate.
bool CipherAad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad) {
  for (size_t pos = 0; pos < aad.size();) {
    size_t n = std::min(kMaxPiece, aad.size() - pos);
    int written = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + pos, static_cast<int>(n)) != 1) return false;
    pos += n;
  }
  return true;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The high four bits come first: 0x3A gives '3' and then 'a'.
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return hex;
}

void Wipe(std::span<uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

void WipeString(std::string& s) {
  // Wiping has to come before clear(), which sets the size to 0 and would leave Wipe an empty
  // span.
  Wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.clear();
}

// ---- SecureBytes

SecureBytes::SecureBytes(size_t size) : data_(size ? new uint8_t[size]() : nullptr), size_(size) {}

// The delegated constructor allocates and zeroes the buffer. For empty input data_ stays null, so
// the copy is skipped.
SecureBytes::SecureBytes(std::span<const uint8_t> data) : SecureBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_.get(), data.data(), data.size());
}

SecureBytes::~SecureBytes() { Release(); }

// The size has to be reset along with the pointer. Otherwise span() of the moved-from buffer would
// pair a null pointer with a non-zero length.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    // Assigning to data_ alone would free the old bytes unwiped. The self-assignment test above
    // keeps this call from destroying the very contents being moved.
    Release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Wipes while pointer and size are still set, then frees. On an empty or moved-from buffer it does
// nothing, so the destructor can call it in any state.
void SecureBytes::Release() {
  Wipe(span());
  data_.reset();
  size_ = 0;
}

// ---- Digests

struct DigestHasher::Ctx {
  MdCtxPtr md;
  // Set by a failed or late Update and not cleared again. FinalizeInto reports it, since Update
  // itself returns nothing.
  bool failed = false;
  bool finished = false;
};

DigestHasher::DigestHasher(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
// The special members are defaulted here and not in the header, where Ctx is only declared:
// unique_ptr needs the complete type to delete it.
DigestHasher::DigestHasher(DigestHasher&&) noexcept = default;
DigestHasher& DigestHasher::operator=(DigestHasher&&) noexcept = default;
DigestHasher::~DigestHasher() = default;

// Does all the setup that can fail, so the Create functions build a hasher only around a context
// that is ready for Update.
Result<std::unique_ptr<DigestHasher::Ctx>> DigestHasher::Start(const char* algorithm) {
  const EVP_MD* md = FetchMd(algorithm);
  if (md == nullptr) return Fail(SslError(fmt::format("digest {} unavailable", algorithm)));
  auto ctx = std::make_unique<Ctx>();
  ctx->md.reset(EVP_MD_CTX_new());
  if (!ctx->md || EVP_DigestInit_ex2(ctx->md.get(), md, nullptr) != 1) {
    return Fail(SslError(fmt::format("start digest {}", algorithm)));
  }
  return ctx;
}

void DigestHasher::Update(std::span<const uint8_t> data) {
  // After a first failure further data is pointless, and a moved-from hasher has no context. Both
  // cases surface in FinalizeInto.
  if (!ctx_ || ctx_->failed) return;
  // `finished` is tested first, so a finalized EVP context is not touched again.
  if (ctx_->finished || EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) ctx_->failed = true;
}

Status DigestHasher::FinalizeInto(std::span<uint8_t> out) {
  if (!ctx_) return Fail("digest: moved-from hasher");
  if (ctx_->finished) return Fail("digest: already finalized");
  // Marked before anything can fail, so a second call gets "already finalized" even when the first
  // one returned an error.
  ctx_->finished = true;
  if (ctx_->failed) return Fail(SslError("digest update failed"));
  unsigned int len = 0;
  // OpenSSL is not told the size of `out`, so the caller must provide room for the whole digest:
  // 32 bytes for SHA-256, 16 for MD5. The Finalize methods pass arrays of just those sizes.
  if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1) return Fail(SslError("digest final"));
  if (len != out.size()) return Fail(Errorf("digest: {} bytes, want {}", len, out.size()));
  return Ok();
}

Result<Sha256Hasher> Sha256Hasher::Create() {
  TV_ASSIGN_OR_RETURN(auto ctx, Start("SHA2-256"));
  return Sha256Hasher(std::move(ctx));
}

Result<Sha256Digest> Sha256Hasher::Finalize() {
  Sha256Digest d;
  TV_RETURN_IF_ERROR(FinalizeInto(d));
  return d;
}

Result<Md5Hasher> Md5Hasher::Create() {
  TV_ASSIGN_OR_RETURN(auto ctx, Start("MD5"));
  return Md5Hasher(std::move(ctx));
}

Result<Md5Digest> Md5Hasher::Finalize() {
  Md5Digest d;
  TV_RETURN_IF_ERROR(FinalizeInto(d));
  return d;
}

// The result of Update needs no check here, because Finalize returns any failure it recorded.
Result<Sha256Digest> Sha256(std::span<const uint8_t> data) {
  TV_ASSIGN_OR_RETURN(auto h, Sha256Hasher::Create());
  h.Update(data);
  return h.Finalize();
}

Result<Sha256Digest> Sha256(std::string_view data) { return Sha256(Bytes(data)); }

Result<Md5Digest> Md5(std::span<const uint8_t> data) {
  TV_ASSIGN_OR_RETURN(auto h, Md5Hasher::Create());
  h.Update(data);
  return h.Finalize();
}

Result<Md5Digest> Md5(std::string_view data) { return Md5(Bytes(data)); }

// ---- MAC and KDF

Result<Sha256Digest> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest out;
  size_t len = 0;
  // One call fetches, keys and runs the MAC, so there is no context to free. A null return or a
  // length other than 32 is a failure.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, Ptr(key), key.size(), Ptr(data), data.size(), out.data(),
                out.size(), &len) == nullptr ||
      len != out.size()) {
    return Fail(SslError("hmac-sha256"));
  }
  return out;
}

Result<SecureBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length) {
  // The expand step numbers its 32-byte blocks with one byte starting at 1, so 255 blocks are the
  // limit: 8160 bytes pass, 8161 fail.
  if (length == 0 || length > 255 * 32) return Fail(Errorf("hkdf-sha256: bad output length {}", length));
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(SslError("hkdf unavailable"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(SslError("hkdf-sha256"));
  // A local array, because the parameter constructor takes a non-const char*. The 0 passed as its
  // size below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  auto octets = [](const char* key, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(Ptr(s)), s.size());
  };
  // Digest, key, salt, info and the end marker fill all five slots; without a salt four are used.
  // The entries only point at their data, so digest and the input spans must live until the derive
  // call.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // Leaving the parameter out makes OpenSSL use its default salt, a hash length of zero bytes.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  // Being a SecureBytes, the buffer is wiped on the failure return as well.
  SecureBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(SslError("hkdf-sha256"));
  return out;
}

// ---- Signatures

const Error& ErrBadSignature() {
  // Built on first use and shared from then on, so returning it by reference is valid for callers
  // at any time.
  static const Error err("ed25519: signature does not verify");
  return err;
}

Status Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  // Wrong lengths are sorted out first with their own messages, which leaves ErrBadSignature for
  // signatures of the right size.
  if (public_key.size() != 32) return Fail(Errorf("ed25519: public key must be 32 bytes, got {}", public_key.size()));
  if (signature.size() != 64) return Fail(Errorf("ed25519: signature must be 64 bytes, got {}", signature.size()));
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return Fail(SslError("ed25519: invalid public key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named, because Ed25519 does its own hashing inside. For the same reason the
  // message goes in whole through EVP_DigestVerify, not in pieces.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return Fail(SslError("ed25519: verify init"));
  }
  // The result can be 0 or negative on failure, so it must be compared with 1 and not used as a
  // truth value.
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), Ptr(message), message.size());
  if (rc != 1) {
    // A malformed signature (for instance S out of range) is rejected the same way.
    ERR_clear_error();
    return Fail(ErrBadSignature());
  }
  return Ok();
}

// ---- AES-256-GCM

Result<std::vector<uint8_t>> Aes256GcmEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  // Nothing here remembers nonces. The caller must not use one twice under the same key, which
  // would break GCM's secrecy and its authentication.
  TV_RETURN_IF_ERROR(CheckGcmSizes(key, nonce));
  if (AesGcm() == nullptr) return Fail(SslError("aes-256-gcm unavailable"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Room for both parts at once: 100 bytes of plaintext give 116, with the ciphertext at offset 0
  // and the tag at offset 100.
  std::vector<uint8_t> out(plaintext.size() + kAesGcmTagLen);
  int final_len = 0;
  // The || chain fixes the order: key and nonce, associated data, plaintext, final. GCM holds no
  // bytes back, so the final step must write none.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), AesGcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !CipherAad(ctx.get(), aad) || !CipherUpdate(ctx.get(), plaintext, out.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0) {
    return Fail(SslError("aes-256-gcm encrypt"));
  }
  // The tag exists only after the final step, so it is fetched here, straight into the last 16
  // bytes of `out`.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plaintext.size(), kAesGcmTagLen),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) return Fail(SslError("aes-256-gcm tag"));
  return out;
}

namespace {

// Opens `sealed` into `out` with a context that holds the key already (or
// gets it from `key` when not null). `out` is wiped on every failure.
Status GcmOpen(EVP_CIPHER_CTX* ctx, const uint8_t* key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  // Aes256GcmOpener::Open comes here without checking the nonce itself, and OpenSSL would read 12
  // bytes whatever the span holds.
  if (nonce.size() != kAesGcmNonceLen) {
    return Fail(Errorf("aes-256-gcm: nonce must be 12 bytes, got {}", nonce.size()));
  }
  if (sealed.size() < kAesGcmTagLen) return Fail("aes-256-gcm: input shorter than the tag");
  // Of 116 sealed bytes the first 100 are ciphertext and the last 16 the tag. Exactly 16 bytes
  // mean an empty message, which is still authenticated.
  const auto ciphertext = sealed.first(sealed.size() - kAesGcmTagLen);
  if (out.size() != ciphertext.size()) return Fail("aes-256-gcm: output size does not match the input");
  // Copied because the parameter takes a non-const pointer while `sealed` is read-only.
  uint8_t tag[kAesGcmTagLen];
  std::memcpy(tag, sealed.data() + ciphertext.size(), kAesGcmTagLen);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAesGcmTagLen),
                         OSSL_PARAM_construct_end()};
  // With a null key the cipher is null too, which keeps the cipher and key schedule already in
  // `ctx` and sets only the new nonce.
  if (EVP_DecryptInit_ex2(ctx, key == nullptr ? nullptr : AesGcm(), key, nonce.data(), nullptr) != 1 ||
      !CipherAad(ctx, aad) || !CipherUpdate(ctx, ciphertext, out.data()) ||
      EVP_CIPHER_CTX_set_params(ctx, params) != 1) {
    Wipe(out);
    return Fail(SslError("aes-256-gcm decrypt"));
  }
  int final_len = 0;
  // The tag is compared only here, after the plaintext has been written to `out`. That is why a
  // mismatch has to wipe it.
  if (EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &final_len) != 1) {
    Wipe(out);
    ERR_clear_error();
    return Fail("aes-256-gcm: authentication failed");
  }
  return Ok();
}

}  // namespace

Result<std::vector<uint8_t>> Aes256GcmDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  TV_RETURN_IF_ERROR(CheckGcmSizes(key, nonce));
  // Must precede the subtraction that sizes `out` below: with 15 bytes it would wrap round to a
  // huge size_t.
  if (sealed.size() < kAesGcmTagLen) return Fail("aes-256-gcm: input shorter than the tag");
  if (AesGcm() == nullptr) return Fail(SslError("aes-256-gcm unavailable"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(SslError("aes-256-gcm decrypt"));
  std::vector<uint8_t> out(sealed.size() - kAesGcmTagLen);
  TV_RETURN_IF_ERROR(GcmOpen(ctx.get(), key.data(), nonce, aad, sealed, out));
  return out;
}

struct Aes256GcmOpener::Ctx {
  CipherCtxPtr cipher;
};

Aes256GcmOpener::Aes256GcmOpener(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Aes256GcmOpener::Aes256GcmOpener(Aes256GcmOpener&&) noexcept = default;
Aes256GcmOpener& Aes256GcmOpener::operator=(Aes256GcmOpener&&) noexcept = default;
// EVP_CIPHER_CTX_free cleanses the key schedule.
Aes256GcmOpener::~Aes256GcmOpener() = default;

Result<Aes256GcmOpener> Aes256GcmOpener::Create(std::span<const uint8_t> key) {
  if (key.size() != kAesGcmKeyLen) return Fail(Errorf("aes-256-gcm: key must be 32 bytes, got {}", key.size()));
  if (AesGcm() == nullptr) return Fail(SslError("aes-256-gcm unavailable"));
  auto ctx = std::make_unique<Ctx>();
  ctx->cipher.reset(EVP_CIPHER_CTX_new());
  // Sets the cipher and key but no nonce. Each Open then supplies its own, so the key is expanded
  // just once.
  if (!ctx->cipher || EVP_DecryptInit_ex2(ctx->cipher.get(), AesGcm(), key.data(), nullptr, nullptr) != 1) {
    return Fail(SslError("aes-256-gcm init"));
  }
  return Aes256GcmOpener(std::move(ctx));
}

// Every call works on the same cipher context and starts a new message in it by setting the nonce.
Status Aes256GcmOpener::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (!ctx_) return Fail("aes-256-gcm: moved-from opener");
  return GcmOpen(ctx_->cipher.get(), nullptr, nonce, aad, sealed, out);
}

// ---- Random and comparison

Status RandomBytes(std::span<uint8_t> out) {
  for (size_t pos = 0; pos < out.size();) {
    size_t n = std::min(kMaxPiece, out.size() - pos);
    // When a later piece fails, the earlier ones are already filled, so `out` is to be used only
    // on Ok.
    if (RAND_bytes(out.data() + pos, static_cast<int>(n)) != 1) return Fail(SslError("random bytes"));
    pos += n;
  }
  return Ok();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // This early return reveals only that the lengths differ. From here on CRYPTO_memcmp goes
  // through all bytes wherever the first difference lies.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tv::crypto
