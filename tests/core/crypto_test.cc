/*
 * Checks the cryptographic functions against known answers, then feeds many of them altered or
 * wrongly sized input that has to be refused. Hex and Repeat build the binary inputs, and digests,
 * tags and keys are mostly compared as hex text, which keeps a failure readable. Results hold
 * either data or an error, so a test that goes on to use one generally asserts success first.
 * Authenticated decryption is covered both as a single call and through an opener that is reused
 * for several messages.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::crypto {
namespace {

// Reads two digits at a time, so "d75a" gives 0xd7 and 0x5a. A last digit without a partner is not
// read, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

TEST(CryptoTest, DigestsOneShotAndStreaming) {
  EXPECT_EQ(ToHex(*Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(*Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(*Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ToHex(*Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");

  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  auto sha = Sha256Hasher::Create();
  auto md5 = Md5Hasher::Create();
  ASSERT_TRUE(sha && md5);
  // The message has 56 bytes, so it goes in as eleven pieces of five and a last one of a single
  // byte, with substr clipping the end. At 56 bytes the SHA-256 padding no longer fits into the
  // same 64-byte block, so finishing has to process a second one.
  for (size_t pos = 0; pos < msg.size(); pos += 5) {
    sha->Update(std::string_view(msg).substr(pos, 5));
    md5->Update(std::string_view(msg).substr(pos, 5));
  }
  EXPECT_EQ(ToHex(*sha->Finalize()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // There is no literal for this digest: the streamed result is held against the one-shot
  // function, which was checked above.
  EXPECT_EQ(*md5->Finalize(), *Md5(msg));
  EXPECT_FALSE(sha->Finalize()) << "a finished hasher must not hand out a second digest";
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  };
  // The keys lie on both sides of the 64-byte block of SHA-256. Those of 20 and 4 bytes are padded
  // with zeros, while the one of 131 bytes is hashed first and its digest used as the key.
  const Case cases[] = {
      {Repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    auto mac = HmacSha256(c.key, Bytes(c.data));
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(ToHex(*mac), c.mac) << c.data;
  }
}

TEST(CryptoTest, HkdfSha256Rfc5869) {
  // Output is made in blocks of 32 bytes, so 42 bytes need a second block of which just the first
  // 10 are kept.
  auto okm = HkdfSha256(Repeat(0x0b, 22), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().Message();
  EXPECT_EQ(ToHex(okm->span()), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  auto no_salt = HkdfSha256(Repeat(0x0b, 22), {}, {}, 42);
  ASSERT_TRUE(no_salt) << no_salt.error().Message();
  EXPECT_EQ(ToHex(no_salt->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // HKDF numbers its blocks with a single byte that starts at one, which caps the output at 255 *
  // 32 = 8160 bytes. The limit itself has to work, while one byte more and a length of zero are
  // refused.
  EXPECT_TRUE(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32));
  EXPECT_FALSE(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32 + 1));
  EXPECT_FALSE(HkdfSha256(Repeat(1, 32), {}, {}, 0));
}

TEST(CryptoTest, Ed25519Rfc8032) {
  const auto pk1 = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig1 = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  const auto pk2 = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig2 = Hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
      "eeb00d291612bb0c00");
  const std::vector<uint8_t> msg2 = {0x72};

  // The first vector signs an empty message, so an empty span has to count as valid input here.
  auto ok1 = Ed25519Verify(pk1, {}, sig1);
  EXPECT_TRUE(ok1) << ok1.error().Message();
  auto ok2 = Ed25519Verify(pk2, msg2, sig2);
  EXPECT_TRUE(ok2) << ok2.error().Message();

  // Other message, other key, flipped signature bit: all plain mismatches.
  auto other_msg = Ed25519Verify(pk2, std::vector<uint8_t>{0x73}, sig2);
  auto other_key = Ed25519Verify(pk1, msg2, sig2);
  auto bad_sig = sig2;
  // Byte 10 lies in the first half of the signature, so the length and the second half stay well
  // formed and the failure has to come from the verification itself.
  bad_sig[10] ^= 1;
  auto flipped = Ed25519Verify(pk2, msg2, bad_sig);
  // The list holds pointers so that the results are looked at in place and not copied into it.
  for (const Status* s : {&other_msg, &other_key, &flipped}) {
    ASSERT_FALSE(*s);
    EXPECT_TRUE(Is(s->error(), ErrBadSignature())) << s->error().Message();
  }

  // Malformed sizes fail with their own error.
  auto short_sig = Ed25519Verify(pk2, msg2, std::span(sig2).first(63));
  // One byte is missing from the 64-byte signature above and from the 32-byte key here. Callers
  // can tell such misuse from a forged message because the error is not ErrBadSignature.
  auto short_key = Ed25519Verify(std::span(pk2).first(31), msg2, sig2);
  for (const Status* s : {&short_sig, &short_key}) {
    ASSERT_FALSE(*s);
    EXPECT_FALSE(Is(s->error(), ErrBadSignature())) << s->error().Message();
  }
}

// AES-256 test case 16 of the published GCM test vectors.
TEST(CryptoTest, Aes256GcmVectorAndTampering) {
  const auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = Hex("cafebabefacedbaddecaf888");
  const auto aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // These 60 bytes are three full AES blocks and one of 12, so the handling of a partial last
  // block is covered too.
  const auto plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  // The sealed form is the ciphertext, as long as the plaintext, followed by the 16-byte tag,
  // which is the last piece of this literal.
  const std::string want =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";

  auto sealed = Aes256GcmEncrypt(key, nonce, aad, plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(ToHex(*sealed), want);

  auto opened = Aes256GcmDecrypt(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  auto bad_tag = *sealed;
  ASSERT_EQ(bad_tag.size(), plain.size() + 16);
  // With 60 bytes of ciphertext this is index 75, the end of a 76-byte message.
  bad_tag[plain.size() + 15] ^= 0x01;  // last byte of the tag
  auto bad_body = *sealed;
  bad_body[3] ^= 0x80;
  // The additional data is not part of the sealed bytes, yet the tag covers it, so changing it
  // must make decryption fail as well.
  auto bad_aad = aad;
  bad_aad[0] ^= 0x01;
  EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, aad, bad_tag));
  EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, aad, bad_body));
  EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, bad_aad, *sealed));
  // Fifteen bytes can't even hold the tag, so the length has to be checked before 16 is subtracted
  // from it.
  EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, aad, std::span(*sealed).first(15)));
  // Sixteen bytes would be a proper AES-128 key, but these functions insist on 32. The nonce of 8
  // bytes on the next line is refused as well.
  EXPECT_FALSE(Aes256GcmDecrypt(std::span(key).first(16), nonce, aad, *sealed));
  EXPECT_FALSE(Aes256GcmEncrypt(key, std::span(nonce).first(8), aad, plain));
}

TEST(CryptoTest, Aes256GcmEmptyPlaintext) {
  // Test case 13: zero key and nonce, nothing to encrypt, only the tag.
  const auto zero_key = Repeat(0, 32);
  const auto zero_nonce = Repeat(0, 12);
  auto sealed = Aes256GcmEncrypt(zero_key, zero_nonce, {}, {});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(ToHex(*sealed), "530f8afbc74536b9a963b4f1c4cb738b");
  auto opened = Aes256GcmDecrypt(zero_key, zero_nonce, {}, *sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  // An empty plaintext is a success and has to stay distinct from a failed decryption, which gives
  // an error.
  EXPECT_TRUE(opened->empty());
}

TEST(CryptoTest, Aes256GcmOpenerOpensManyMessagesUnderOneKey) {
  const auto key = Repeat(0x11, 32);
  auto opener = Aes256GcmOpener::Create(key);
  ASSERT_TRUE(opener);
  EXPECT_FALSE(Aes256GcmOpener::Create(Repeat(1, 16)));
  for (uint8_t i = 0; i < 3; ++i) {
    // Each round takes its own nonce, since GCM must not use one twice for different messages
    // under the same key. The plaintext grows from 40 to 42 bytes, so the opener also meets
    // changing lengths.
    const auto nonce = Repeat(i, 12);
    const auto plain = Repeat(static_cast<uint8_t>('a' + i), 40 + i);
    auto sealed = Aes256GcmEncrypt(key, nonce, Repeat(i, 5), plain);
    ASSERT_TRUE(sealed);
    // The buffer starts as 0xEE so that the zeros expected after the failed open prove that Open
    // cleared it, and were not there from the start.
    std::vector<uint8_t> out(plain.size(), 0xEE);
    auto bad = *sealed;
    bad[0] ^= 1;
    // A failed open leaves nothing of the unauthenticated plaintext behind
    // and does not spoil the next one.
    EXPECT_FALSE(opener->Open(nonce, Repeat(i, 5), bad, out));
    EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0));
    ASSERT_TRUE(opener->Open(nonce, Repeat(i, 5), *sealed, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(CryptoTest, ConstantTimeEqual) {
  const std::vector<uint8_t> a = {1, 2, 3}, same = {1, 2, 3}, other = {1, 2, 4}, longer = {1, 2, 3, 0};
  EXPECT_TRUE(ConstantTimeEqual(a, same));
  EXPECT_FALSE(ConstantTimeEqual(a, other));
  // The first three bytes agree, so the difference in length alone has to make the two unequal.
  EXPECT_FALSE(ConstantTimeEqual(a, longer));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(CryptoTest, RandomBytesAndSecureBytes) {
  SecureBytes a(32), b(32);
  ASSERT_TRUE(RandomBytes(a.span()));
  ASSERT_TRUE(RandomBytes(b.span()));
  // Two honest draws of 32 bytes agree with a chance of one in 2^256, so equality means in
  // practice that a buffer was not filled.
  EXPECT_FALSE(ConstantTimeEqual(a.span(), b.span()));
  EXPECT_FALSE(ConstantTimeEqual(a.span(), Repeat(0, 32)));

  SecureBytes moved = std::move(a);
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  std::vector<uint8_t> buf = {9, 9, 9};
  // Wiping overwrites the bytes but keeps the length, so the vector still holds three elements
  // afterwards.
  Wipe(buf);
  EXPECT_EQ(buf, Repeat(0, 3));
}

}  // namespace
}  // namespace tv::crypto
