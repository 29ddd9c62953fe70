/*
 * Builds sealed test files in stages: the files become a manifest and a tar, the tar is cut into
 * encrypted frames, and a header with the resulting sizes and counts is signed. The hooks run
 * between these stages, so an early edit flows into everything computed after it, while a late one
 * leaves the earlier counts, checksums or signature as they were. Nothing is cached: Seal and
 * SignedHeader each run Build again, hooks included. Keys and nonces come from fields, so equal
 * fields and hooks that act alike give equal bytes. Encoding and crypto errors that are checked
 * here throw.
 */
#include "support/tenv_sealer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "envelope/header_checks.h"

namespace tv::testing {
namespace {

using envelope::JsonValue;

JsonValue Str(std::string s) { return JsonValue(std::move(s)); }
JsonValue Int(int64_t n) { return JsonValue::Integer(n); }

std::string Canonical(const JsonValue& v) { return SealerCanonical(v); }

// The canonical form, except that numbers keep their text (so that edits
// can plant fractions and huge numbers).
void AppendLoose(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNumber:
      out += v.number_text();
      return;
    case JsonValue::Kind::kList: {
      out += '[';
      for (size_t i = 0; i < v.as_list().size(); ++i) {
        if (i > 0) out += ',';
        AppendLoose(out, v.as_list()[i]);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      // Pointers are sorted rather than the members, so no value is copied. UTF-16 order can
      // differ from byte order: U+10000 starts with the unit D800 and so sorts before U+E000,
      // though its UTF-8 bytes are higher.
      std::vector<const JsonValue::Object::value_type*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return envelope::CompareUTF16(a->first, b->first) < 0; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (!envelope::AppendJSONString(out, members[i]->first)) throw std::runtime_error("sealer: key");
        out += ':';
        AppendLoose(out, members[i]->second);
      }
      out += '}';
      return;
    }
    default:
      out += Canonical(v);
  }
}

std::string Loose(const JsonValue& v) {
  std::string out;
  AppendLoose(out, v);
  return out;
}

// Writes width - 1 octal digits, padded with zeros on the left, and a closing NUL: 0644 in a field
// of 8 becomes "0000644" and NUL. The do-while gives zero one digit. A value with too many digits
// throws instead of running into the next field; a 12-byte size field ends just below 8 GiB.
void PutOctal(char* field, size_t width, uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  if (digits.size() > width - 1) throw std::runtime_error("sealer: tar field overflow");
  std::string text = std::string(width - 1 - digits.size(), '0') + digits;
  std::memcpy(field, text.data(), text.size());
  field[width - 1] = '\0';
}

std::string HeaderBlock(std::string_view name, char type, int64_t size, std::string_view linkname) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(&b[100], 8, 0644);
  PutOctal(&b[108], 8, 1000);
  PutOctal(&b[116], 8, 1000);
  if (size >= 0) {
    PutOctal(&b[124], 12, static_cast<uint64_t>(size));
  } else {  // negative sizes in base-256, to test that readers refuse them
    // Twelve 0xFF bytes spell -1, so each negative size is written as -1, whatever its value.
    for (int i = 0; i < 12; ++i) b[124 + i] = static_cast<char>(0xFF);
  }
  PutOctal(&b[136], 12, 1700000000);
  b[156] = type;
  std::memcpy(&b[157], linkname.data(), std::min<size_t>(linkname.size(), 100));
  // The literal is split because "\000" in one piece would be read as a single octal escape. In
  // two pieces it gives the magic with its NUL, then the version digits "00".
  std::memcpy(&b[257],
              "ustar\0"
              "00",
              8);
  std::memcpy(&b[265], "user", 4);
  std::memcpy(&b[297], "user", 4);
  // The checksum is defined over the header with its own field read as spaces, so this must come
  // after the other fields are filled and before the sum.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  // Bytes are added as unsigned; a signed char would count the 0xFF size bytes as -1. The largest
  // possible sum, 512 * 255 = 130560, is 377000 in octal and so fits the six digits written below.
  for (unsigned char c : b) sum += c;
  PutOctal(&b[148], 7, sum);
  b[155] = ' ';
  return b;
}

std::string Padded(std::string data) {
  // Rounds up to whole 512-byte blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length at the front of a record counts its own digits, so it is searched for upwards. With
  // body 98, 99 has two digits and would need 100, 100 has three and would need 101, and 101 fits.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

}  // namespace

std::string SealerCanonical(const JsonValue& v) {
  auto out = envelope::CanonicalJSON(v);
  if (!out) throw std::runtime_error("sealer: " + out.error().Message());
  return *out;
}

// Bits above the requested bytes are dropped without an error: 258 in two bytes is 02 01, in one
// byte 02. `bytes` must not exceed 8, since a shift by 64 or more is undefined.
void AppendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string SealFrame(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plaintext) {
  auto sealed =
      crypto::Aes256GcmEncrypt(crypto::Bytes(key), crypto::Bytes(nonce), crypto::Bytes(aad), crypto::Bytes(plaintext));
  if (!sealed) throw std::runtime_error("sealer: " + sealed.error().Message());
  std::string frame;
  // The length counts the ciphertext and its 16-byte tag but not itself: a 64-byte chunk is stored
  // as 80 and makes a frame of 84 bytes.
  AppendLE(frame, sealed->size(), 4);
  frame.append(sealed->begin(), sealed->end());
  return frame;
}

// ---- TestSigningKey

TestSigningKey::TestSigningKey(uint8_t seed) : seed_(32) {
  // The cast wraps modulo 256. As 37 is odd, each of the 256 seeds starts at a different byte and
  // so gives a different key; seed 1 gives the bytes 37 to 68.
  for (size_t i = 0; i < seed_.size(); ++i) seed_[i] = static_cast<uint8_t>(seed * 37 + i);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size());
  size_t len = 32;
  public_key_.resize(len);
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len) != 1) {
    throw std::runtime_error("sealer: ed25519 key");
  }
  EVP_PKEY_free(key);
}

std::string TestSigningKey::Sign(std::string_view message) const {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument is null and the message is signed in one
  // call, not streamed. The key is rebuilt from seed_ each time, which leaves the object without
  // an OpenSSL handle to own or copy.
  const bool ok = key != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both are freed before the check can throw; each free function accepts null.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) throw std::runtime_error("sealer: ed25519 sign");
  return sig;
}

// ---- Tar

std::string BuildTar(const std::vector<TarMember>& members, int end_blocks) {
  std::string out;
  for (const TarMember& m : members) {
    // A copy, so that an added path record does not reach the caller's member.
    std::map<std::string, std::string> pax = m.pax;
    std::string name = m.name;
    if (name.size() > 100) {
      if (m.gnu_long_name) {
        // The GNU form stores the name with its closing NUL, and the size counts it: a 150-byte
        // name gives 151 bytes of data, padded to one block.
        std::string data = name + '\0';
        out += HeaderBlock("././@LongLink", 'L', static_cast<int64_t>(data.size()), "");
        out += Padded(data);
      } else if (!pax.contains("path")) {
        // Reached only when the caller gave no "path" record, so a test can pair a long header
        // name with a different pax path.
        pax["path"] = name;
      }
      // The member's own header keeps the first 100 bytes; the full name stands in the extra
      // member, which has to come before the header it describes.
      name = name.substr(0, 100);
    }
    if (!pax.empty()) {
      std::string records;
      for (const auto& [k, v] : pax) records += PaxRecord(k, v);
      // "PaxHeaders/" is 11 bytes, so with at most 80 of the name it stays within the 100-byte
      // name field.
      out += HeaderBlock("PaxHeaders/" + name.substr(0, 80), 'x', static_cast<int64_t>(records.size()), "");
      out += Padded(records);
    }
    // Only the size field follows header_size. The data below is still padded by its real length,
    // so a reader that trusts the field may look for the next header in the wrong place.
    const int64_t size = m.header_size.value_or(static_cast<int64_t>(m.data.size()));
    out += HeaderBlock(name, m.type, size, m.linkname);
    out += Padded(m.data);
  }
  // Zero end_blocks leaves the archive without an end marker. The count must not be negative, as
  // the cast would make it huge.
  out.append(static_cast<size_t>(end_blocks) * 512, '\0');
  return out;
}

// ---- TENV

TenvSealer::TenvSealer() {
  files = {{"data/a.csv", "id,value\n1,2\n", "sha256"},
           {"data/deep/b.bin", std::string(300, '\x07') + "tail", "blake3"}};
}

std::string TenvSealer::Checksum(std::string_view kind, std::string_view data) {
  if (kind == "blake3") {
    Blake3Hasher h;
    h.Update(data);
    return "blake3:" + crypto::ToHex(h.Finalize());
  }
  return "sha256:" + crypto::ToHex(*crypto::Sha256(data));
}

// The 4-byte prefix and the 8-byte index make GCM's 12-byte nonce. The associated data repeats the
// index after "tenv1" and the envelope id, so a frame moved to another position or envelope fails
// to authenticate. An id that does not parse is left out, which shortens the associated data from
// 29 bytes to 13.
std::string TenvSealer::Frame(uint64_t index, std::string_view plaintext) const {
  std::string nonce = nonce_prefix;
  AppendLE(nonce, index, 8);
  std::string aad = "tenv1";
  const auto id = envelope::ParseUUID(envelope_id);
  aad.append(reinterpret_cast<const char*>(id ? id->data() : nullptr), id ? 16 : 0);
  AppendLE(aad, index, 8);
  return SealFrame(key, nonce, aad, plaintext);
}

TenvSealer::Built TenvSealer::Build() const {
  const std::string downloader_id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
  JsonValue::Object downloader{
      {"user_id", Str(downloader_id)}, {"username", Str("ada")}, {"email", Str("ada@example.org")}};
  JsonValue::Object origin{
      {"ip", Str("192.0.2.10")}, {"user_agent", Str("console/1.0")}, {"request_id", Str("req-77")}};

  JsonValue::List assets, file_entries, ids;
  for (const std::string& id : asset_ids) {
    assets.push_back(JsonValue(JsonValue::Object{{"asset_id", Str(id)}, {"title", Str("Asset " + id.substr(0, 4))}}));
    ids.push_back(Str(id));
  }
  for (const SealedFile& f : files) {
    // Size and checksum are taken from the field's data here, so a later edit_members change makes
    // the tar disagree with the manifest. An empty checksum_kind writes an empty checksum, and
    // each file is assigned to the first asset.
    file_entries.push_back(
        JsonValue(JsonValue::Object{{"path", Str(f.path)},
                                    {"size", Int(static_cast<int64_t>(f.data.size()))},
                                    {"checksum", Str(f.checksum_kind.empty() ? "" : Checksum(f.checksum_kind, f.data))},
                                    {"asset_id", Str(asset_ids.empty() ? "" : asset_ids.front())}}));
  }
  JsonValue manifest(JsonValue::Object{{"format_version", Int(1)},
                                       {"assets", JsonValue(std::move(assets))},
                                       {"files", JsonValue(std::move(file_entries))},
                                       {"audit", JsonValue(JsonValue::Object{{"created_at", Str(created_at)},
                                                                             {"downloader", JsonValue(downloader)},
                                                                             {"origin", JsonValue(origin)}})}});
  if (edit_manifest) edit_manifest(manifest);
  // Loose, not Canonical, so that numbers planted by edit_manifest reach the file as spelled.
  std::string manifest_bytes = Loose(manifest);
  if (edit_manifest_bytes) edit_manifest_bytes(manifest_bytes);

  std::vector<TarMember> members;
  members.push_back({.name = "MANIFEST.json", .data = manifest_bytes});
  for (const SealedFile& f : files) members.push_back({.name = f.path, .data = f.data});
  if (edit_members) edit_members(members);
  std::string plaintext = BuildTar(members);
  if (edit_plaintext) edit_plaintext(plaintext);

  Built b;
  // chunk_size must be positive, since zero would never advance. The last chunk may be short: 2048
  // bytes in chunks of 1000 give 1000, 1000 and 48. An empty plaintext gives no frames.
  for (size_t pos = 0; pos < plaintext.size(); pos += static_cast<size_t>(chunk_size)) {
    b.frames.push_back(Frame(b.frames.size(), std::string_view(plaintext).substr(pos, chunk_size)));
  }
  // The endpoint uses the id as FormatUUID spells it, while the header keeps envelope_id as given.
  // An id that does not parse goes into both unchanged.
  const std::string canonical_id =
      envelope::ParseUUID(envelope_id) ? envelope::FormatUUID(*envelope::ParseUUID(envelope_id)) : envelope_id;
  JsonValue header(JsonValue::Object{
      {"format_version", Int(1)},
      {"envelope_id", Str(envelope_id)},
      {"created_at", Str(created_at)},
      {"issuer", JsonValue(JsonValue::Object{{"base_url", Str(base_url)}, {"signing_key_id", Int(key_id)}})},
      {"downloader", JsonValue(downloader)},
      {"origin", JsonValue(origin)},
      {"content", JsonValue(JsonValue::Object{{"asset_ids", JsonValue(std::move(ids))},
                                              {"asset_count", Int(static_cast<int64_t>(asset_ids.size()))},
                                              {"plaintext_size", Int(static_cast<int64_t>(plaintext.size()))},
                                              {"chunk_count", Int(static_cast<int64_t>(b.frames.size()))},
                                              {"payload", Str("tar")}})},
      {"crypto", JsonValue(JsonValue::Object{{"cipher", Str("AES-256-GCM")},
                                             {"chunk_size", Int(chunk_size)},
                                             {"nonce_prefix_b64", Str(Base64Encode(nonce_prefix))},
                                             {"aad_scheme", Str("tenv1")}})},
      {"key", JsonValue(JsonValue::Object{{"release_endpoint", Str("/api/envelopes/" + canonical_id + "/key/")}})},
  });
  if (edit_before_signing) edit_before_signing(header);
  // Signed before the "signature" member exists, so a verifier has to leave that member out to get
  // the same bytes.
  const std::string sig = signer.Sign(Canonical(header));
  header.as_object()["signature"] = JsonValue(
      JsonValue::Object{{"alg", Str("Ed25519")}, {"key_id", Int(key_id)}, {"sig_b64", Str(Base64Encode(sig))}});
  if (edit_after_signing) edit_after_signing(header);
  b.header_bytes = Loose(header);
  if (edit_header_bytes) edit_header_bytes(b.header_bytes);
  b.header = std::move(header);
  // Runs after the header is finished, so dropped or added frames leave chunk_count and
  // plaintext_size describing the full body.
  if (edit_frames) edit_frames(b.frames);
  return b;
}

std::string TenvSealer::Seal() const {
  Built b = Build();
  return TenvFile(b.header_bytes, b.frames);
}

JsonValue TenvSealer::SignedHeader() const { return Build().header; }

envelope::SigningKeyRegistry TenvSealer::Registry() const {
  envelope::SigningKeyRegistry r;
  // The registry id keeps only the low 16 bits while the header carries the full number: key_id
  // 65543 would be registered as 7.
  r.Add(static_cast<uint16_t>(key_id), signer.public_key());
  return r;
}

std::string TenvFile(std::string_view header_bytes, const std::vector<std::string>& frames, uint16_t version) {
  std::string out = "TENV";
  AppendLE(out, version, 2);
  AppendLE(out, header_bytes.size(), 4);
  out.append(header_bytes);
  for (const std::string& f : frames) out += f;
  return out;
}

}  // namespace tv::testing
