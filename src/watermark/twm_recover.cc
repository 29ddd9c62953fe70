/*
 * Opens a TWM1 record and, as a separate step, unpacks a tar payload. Recover has the header
 * parsed and its signature verified first, then compares the signed digest with the stub and body,
 * derives the key from both and lets OpenFrames decrypt the body frame by frame. ExtractTar reads
 * its payload twice: ValidateTarMembers goes through the whole archive and the existing paths
 * under the output before anything is written, and the second pass must meet the same member names
 * in the same order.
 */
#include "watermark/twm_recover.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>

#include "core/files.h"
#include "core/text.h"
#include "envelope/byte_reader.h"
#include "envelope/extract_tree.h"
#include "envelope/header_checks.h"
#include "envelope/tar_reader.h"
#include "watermark/twm_constants.h"
#include "watermark/twm_container.h"

namespace tv::watermark {
namespace {

using envelope::LoadLE32;
using envelope::TarHeader;
using envelope::TarReader;

constexpr uint64_t kMaxMetaFrame = kMaxMetaSize + crypto::kAesGcmTagLen;

Error Unrecoverable(std::string_view detail) {
  return WithCause(fmt::format("{}: {}", ErrUnrecoverable().Message(), detail), ErrUnrecoverable());
}

void StoreLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::span<uint8_t> Writable(std::string& s, size_t from) {
  return {reinterpret_cast<uint8_t*>(s.data()) + from, s.size() - from};
}

// The frame walk of Recover: every frame opened in place; frame 0 into
// `meta`, the rest appended to `payload`.
Status OpenFrames(std::string_view body, crypto::Aes256GcmOpener& opener, std::string_view nonce_prefix,
                  std::string_view record_id, uint64_t chunk_size, std::string* meta, std::string* payload,
                  uint64_t* payload_frames, bool* have_meta) {
  size_t pos = 0;
  for (uint64_t i = 0; pos < body.size(); ++i) {
    if (body.size() - pos < 4) return Fail(Unrecoverable("truncated frame length"));
    const uint64_t len = LoadLE32(body.data() + pos);
    const uint64_t limit = i == 0 ? kMaxMetaFrame : chunk_size + crypto::kAesGcmTagLen;
    // The lower bound also protects the resize below, where len minus the tag length would wrap
    // around. Frame 0 is held to the metadata limit, later frames to chunk_size.
    if (len < crypto::kAesGcmTagLen || len > limit) return Fail("TWM1 frame ciphertext length is out of range");
    if (len > body.size() - pos - 4) return Fail(Unrecoverable("truncated frame ciphertext"));
    const std::string_view sealed = body.substr(pos + 4, len);

    // 4 prefix bytes and an 8-byte frame number make the 12-byte GCM nonce. Because i grows by one
    // per frame, no nonce repeats within a record, which GCM requires under one key.
    std::string nonce(nonce_prefix);
    StoreLE(nonce, i, 8);
    // Binds each frame to its record and place: the scheme, the raw 16-byte id, then "meta" for
    // frame 0 or the payload index counted from 0. Body frame 3 thus has 3 in its nonce but 2
    // here. A frame moved to another position or record fails authentication.
    std::string aad(kAadScheme);
    aad.append(record_id);
    if (i == 0) {
      aad.append(kMetadataLabel);
    } else {
      StoreLE(aad, i - 1, 8);
    }
    std::string* out = i == 0 ? meta : payload;
    const size_t start = out->size();
    // A 116-byte frame adds 100 bytes of plaintext here. The resize must precede Writable, whose
    // span points into the string's buffer.
    out->resize(start + len - crypto::kAesGcmTagLen);
    if (!opener.Open(crypto::Bytes(nonce), crypto::Bytes(aad), crypto::Bytes(sealed), Writable(*out, start))) {
      return Fail(Unrecoverable(fmt::format("frame {} authentication failed", i)));
    }
    // A frame 0 that is only a tag has an empty plaintext, and Recover then reports the metadata
    // as missing.
    if (i == 0) {
      *have_meta = !meta->empty();
    } else {
      ++*payload_frames;
    }
    pos += 4 + len;
  }
  return Ok();
}

// The next member that is not a pax global header; nullopt at the end.
Result<std::optional<TarHeader>> SkipGlobalHeaders(TarReader& tar) {
  while (true) {
    auto next = tar.Next();
    if (!next) return Fail(Wrap(next.error(), "read recovered tar"));
    if (!next->has_value() || (*next)->type != 'g') return next;
  }
}

// A tar type letter in single quotes: '2', '\x00'.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

bool IsDirMember(const TarHeader& h) { return h.type == '5' || (h.type == '\0' && h.name.ends_with('/')); }
bool IsFileMember(const TarHeader& h) { return h.type == '0' || (h.type == '\0' && !h.name.ends_with('/')); }

Status CopyMember(TarReader& tar, envelope::OutputFile& out, int64_t size, std::string_view name) {
  std::string buf(64 * 1024, '\0');
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = tar.Read(std::span<char>(buf.data(), want));
    // Zero bytes while some are still due means that the archive ended inside the member.
    Status st = !n        ? Status(Fail(n.error()))
                : *n == 0 ? Status(Fail(envelope::ErrUnexpectedEOF()))
                          : out.Write(std::string_view(buf.data(), *n));
    if (!st)
      return Fail(
          WithCause(fmt::format("write recovered tar member {}: {}", Quote(name), st.error().Message()), st.error()));
    left -= static_cast<int64_t>(*n);
  }
  return Ok();
}

}  // namespace

const Error& ErrUnrecoverable() {
  static const Error err("watermark is unrecoverable: modified or corrupted");
  return err;
}

Result<crypto::SecureBytes> HkdfSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                       std::span<const uint8_t> info) {
  // 32 bytes are the AES-256 key size and also the stub's length, which the XOR in Recover depends
  // on.
  return crypto::HkdfSha256(ikm, salt, info, 32);
}

std::string Sha256Hex(std::string_view data) {
  auto digest = crypto::Sha256(data);
  return digest ? crypto::ToHex(*digest) : std::string();
}

Result<Recovered> Recover(std::string_view bytes, const envelope::SigningKeyRegistry& registry) {
  TV_ASSIGN_OR_RETURN(Container c, Parse(bytes));
  TV_RETURN_IF_ERROR(VerifySignature(c.header, registry));
  auto id = CanonicalUUID(c.header.Find("record_id")->as_string());
  if (!id) return Fail("invalid signed TWM1 record id");
  // A view of the 16 raw bytes in id, not of the 36-character text. It serves as HKDF salt and in
  // each frame's associated data, so id must stay alive until OpenFrames returns.
  const std::string_view record_id(reinterpret_cast<const char*>(id->data()), id->size());
  auto prefix = envelope::StrictBase64(kTwmChecks.HeaderString(c.header, "crypto", "nonce_prefix_b64"));
  if (!prefix || prefix->size() != 4) return Fail("TWM1 nonce prefix must encode 4 bytes");
  const uint64_t chunk_size = static_cast<uint64_t>(kTwmChecks.HeaderInteger(c.header, "crypto", "chunk_size"));
  const uint64_t meta_size = static_cast<uint64_t>(kTwmChecks.HeaderInteger(c.header, "content", "meta_size"));
  const uint64_t payload_size = static_cast<uint64_t>(kTwmChecks.HeaderInteger(c.header, "content", "payload_size"));
  const uint64_t chunk_count = static_cast<uint64_t>(kTwmChecks.HeaderInteger(c.header, "content", "chunk_count"));

  // Since the digest is signed, this ties the stub and body to the signer before any key is
  // derived or frame opened.
  TV_ASSIGN_OR_RETURN(auto hasher, crypto::Sha256Hasher::Create());
  hasher.Update(c.stub);
  hasher.Update(c.body);
  TV_ASSIGN_OR_RETURN(auto seal, hasher.Finalize());
  if (crypto::ToHex(seal) != kTwmChecks.HeaderString(c.header, "content", "seal_sha256")) {
    return Fail(Unrecoverable("sealed body does not match the signed digest"));
  }

  // The key is the HKDF output for the body's hash, XORed with the stub. A change to one body byte
  // gives a different hash and so a different key, under which no frame would open, not just the
  // changed one.
  TV_ASSIGN_OR_RETURN(auto body_digest, crypto::Sha256(c.body));
  TV_ASSIGN_OR_RETURN(crypto::SecureBytes key,
                      HkdfSHA256(body_digest, crypto::Bytes(record_id), crypto::Bytes(kKeyDerivationLabel)));
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] ^= static_cast<uint8_t>(c.stub[i]);
  auto opener = crypto::Aes256GcmOpener::Create(key.span());
  if (!opener) return Fail(Wrap(opener.error(), "initialize TWM1 AES cipher"));

  std::string meta;
  Recovered out;
  // The body bounds the reservation, because plaintext is smaller than its frames by 20 bytes
  // each: a header that states 1 TiB over a 1 MiB body reserves 1 MiB.
  out.payload.reserve(static_cast<size_t>(std::min<uint64_t>(payload_size, c.body.size())));
  uint64_t payload_frames = 0;
  bool have_meta = false;
  TV_RETURN_IF_ERROR(
      OpenFrames(c.body, *opener, *prefix, record_id, chunk_size, &meta, &out.payload, &payload_frames, &have_meta));
  if (!have_meta) return Fail(Unrecoverable("missing metadata frame"));
  // CheckSizes only made the header agree with itself; this holds the decrypted result to it. With
  // a chunk size of 100, a payload of 250 and a count of 3, frames of 100, 100 and 50 bytes fit.
  if (meta.size() != meta_size || out.payload.size() != payload_size || payload_frames != chunk_count) {
    return Fail(Unrecoverable("signed sizes do not match the body"));
  }
  if (!envelope::ValidUTF8(meta)) return Fail(Unrecoverable("metadata is not valid UTF-8"));
  auto decoded = envelope::DecodeJSON(meta);
  if (!decoded) return Fail(Unrecoverable("metadata is not valid JSON"));
  if (!decoded->is_object()) return Fail(Unrecoverable("metadata is not a JSON object"));
  out.meta = std::move(*decoded);
  out.header = std::move(c.header);
  return out;
}

Status EnsureContained(const std::filesystem::path& output, std::string_view name, bool dir) {
  // Looks at each prefix of the name in turn: for a/b/c first a, then a/b, then a/b/c, all under
  // output. The output path itself is not examined.
  const std::vector<std::string> parts = Split(name, "/");
  std::filesystem::path path = output;
  for (size_t i = 0; i < parts.size(); ++i) {
    path /= parts[i];
    const bool last = i + 1 == parts.size();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // If a prefix is absent, nothing can exist below it, so the rest needs no test.
      if (errno == ENOENT) return Ok();
      return Fail(Error::Make<PathError>("lstat", path.string(), errno));
    }
    if (S_ISLNK(st.st_mode))
      return Fail(Errorf("refusing to extract through the existing symlink {}", Quote(path.string())));
    if (S_ISDIR(st.st_mode)) {
      if (!last || dir) continue;
      return Fail(Errorf("refusing to overwrite existing path {}", Quote(path.string())));
    }
    if (!last) {
      return Fail(
          Errorf("recovered tar member {} is nested under the existing file {}", Quote(name), Quote(path.string())));
    }
    return Fail(Errorf("refusing to overwrite existing path {}", Quote(path.string())));
  }
  return Ok();
}

Result<std::vector<TarMember>> ValidateTarMembers(std::string_view payload, const std::filesystem::path& output) {
  envelope::MemoryReader in(payload);
  TarReader tar(in);
  std::vector<TarMember> members;
  std::set<std::string> seen;
  while (true) {
    TV_ASSIGN_OR_RETURN(std::optional<TarHeader> h, SkipGlobalHeaders(tar));
    if (!h) return members;
    auto name = envelope::SafeTarPath(h->name);
    if (!name) return Fail(Errorf("unsafe path in recovered tar: {}", Quote(h->name)));
    if (!seen.insert(*name).second) return Fail(Errorf("duplicate member in recovered tar: {}", Quote(*name)));
    TarMember m{.name = *name, .target = output / *name, .dir = IsDirMember(*h)};
    if (IsFileMember(*h)) {
      if (h->size < 0 || static_cast<uint64_t>(h->size) > payload.size()) {
        return Fail(Errorf("implausible size {} for recovered tar member {}", h->size, Quote(*name)));
      }
    } else if (!m.dir) {
      return Fail(Errorf("unsupported member type {} in recovered tar: {}", QuoteChar(h->type), Quote(*name)));
    }
    // Runs before any member is written, so one conflict refuses the whole archive.
    TV_RETURN_IF_ERROR(EnsureContained(output, m.name, m.dir));
    members.push_back(std::move(m));
  }
}

Status ExtractTar(std::string_view payload, const std::filesystem::path& output) {
  TV_ASSIGN_OR_RETURN(std::vector<TarMember> members, ValidateTarMembers(payload, output));
  envelope::MemoryReader in(payload);
  TarReader tar(in);
  std::optional<envelope::ExtractionDir> dir;
  for (const TarMember& m : members) {
    TV_ASSIGN_OR_RETURN(std::optional<TarHeader> h, SkipGlobalHeaders(tar));
    auto name = h ? envelope::SafeTarPath(h->name) : Result<std::string>(Fail("end of archive"));
    if (!name || *name != m.name) {
      return Fail(Errorf("recovered tar changed between validation and extraction at {}", Quote(m.name)));
    }
    // Opened with the first member, so an archive without members succeeds and leaves output
    // uncreated.
    if (!dir) {
      TV_RETURN_IF_ERROR(MakePrivateDir(output));
      // The output directory is the user's choice, a link to one included;
      // only links below it are refused (ValidateTarMembers).
      TV_ASSIGN_OR_RETURN(auto opened, envelope::ExtractionDir::Open(output, /*follow_links=*/true));
      dir.emplace(std::move(opened));
    }
    if (m.dir) {
      TV_RETURN_IF_ERROR(dir->MakeDirs(m.name));
      continue;
    }
    // An archive may list a file without its directories: for a/b/c.txt this makes a/b first.
    if (const size_t slash = m.name.rfind('/'); slash != std::string::npos) {
      TV_RETURN_IF_ERROR(dir->MakeDirs(std::string_view(m.name).substr(0, slash)));
    }
    TV_ASSIGN_OR_RETURN(envelope::OutputFile file, dir->CreateFile(m.name));
    TV_RETURN_IF_ERROR(CopyMember(tar, file, h->size, m.name));
    // Closing explicitly lets a failure to close be returned. Members finished before a failure
    // stay on disk, since ExtractTar removes nothing.
    TV_RETURN_IF_ERROR(file.Close());
  }
  return Ok();
}

}  // namespace tv::watermark
