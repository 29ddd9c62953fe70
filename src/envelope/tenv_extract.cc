/*
 * Extracts a TENV envelope into a directory, driven by the manifest inside its own tar.
 * ExtractBound chains the readers: the file feeds DecryptReader, which feeds TarReader, from which
 * ExtractMembers pulls one member at a time. The first member goes through ReadManifestEntry and
 * ParseManifest, which check it against the signed header and give the ExpectedFiles map; later
 * file members are looked up in that map, copied by CopyManifestFile and marked seen. Everything
 * lands in a staging directory that StagingGuard deletes on failure, and CommitStaging renames it
 * to the output only after the plaintext has been drained to its end.
 */
#include "envelope/tenv_extract.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <system_error>
#include <variant>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "envelope/header_checks.h"
#include "envelope/tenv_body.h"
#include "envelope/tenv_header.h"

namespace tv::envelope {
namespace {

namespace fs = std::filesystem;

// ---- The manifest record

struct ManifestFile {
  std::string path;
  int64_t size = 0;
  std::string checksum;
  std::string asset_id;
};

struct Manifest {
  int64_t format_version = 0;
  // ParseManifest compares these ids with the signed header as a set, so their order has no effect
  // there.
  std::vector<std::string> asset_ids;  // `asset_id` of each entry of `assets`, in order
  std::vector<ManifestFile> files;
  std::string created_at;
  std::map<std::string, std::string> audit;  // "downloader.user_id", "origin.ip", ...
};

// Reads members of one object of the manifest by kind. A member that is
// missing or null is empty; a member of another kind, or one that the
// schema does not know, is an error naming its path.
class SchemaReader {
 public:
  // The first problem is stored in status_ and not returned. Get then yields null for every later
  // read, so a caller can read all members in a row and check the status once. `object` is kept by
  // reference and must outlive the reader.
  SchemaReader(const JsonValue& object, std::string path, std::initializer_list<std::string_view> known)
      : object_(object), path_(std::move(path)) {
    if (!object.is_object()) {
      status_ = Fail(Errorf("{} must be an object", path_));
      return;
    }
    for (const auto& [key, value] : object.as_object()) {
      bool ok = false;
      for (std::string_view k : known) ok = ok || key == k;
      if (!ok) {
        status_ = Fail(Errorf("unknown field {} in {}", Quote(key), path_));
        return;
      }
    }
  }

  void String(std::string_view key, std::string& out) {
    const JsonValue* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, "a string");
    out = v->as_string();
  }

  void Integer(std::string_view key, int64_t& out) {
    const JsonValue* v = Get(key);
    if (v == nullptr) return;
    int64_t n = 0;
    const std::string* text = v->is_number() ? &v->number_text() : nullptr;
    // from_chars has to consume the whole text: for "1.5" it stops at the point and for "1e3" at
    // the letter, so both are refused as non-integers.
    if (text == nullptr || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), n).ptr != text->data() + text->size()) {
      return Mismatch(key, "an integer");
    }
    out = n;
  }

  // The elements of a list member (none when missing or null).
  const JsonValue::List* List(std::string_view key) {
    // Callers use the result without a null check, so a missing, null or mismatched member yields
    // this shared empty list and their loops simply do not run.
    static const JsonValue::List kEmpty;
    const JsonValue* v = Get(key);
    if (v == nullptr) return &kEmpty;
    if (!v->is_list()) {
      Mismatch(key, "an array");
      return &kEmpty;
    }
    return &v->as_list();
  }

  // An object member (an empty object when missing or null).
  const JsonValue& Object(std::string_view key) {
    // Static because the SchemaReader built on the result keeps a reference to it; a local object
    // would be gone by the time it is read.
    static const JsonValue kEmpty{JsonValue::Object{}};
    const JsonValue* v = Get(key);
    if (v == nullptr) return kEmpty;
    return *v;  // judged by the SchemaReader made for it
  }

  std::string Path(std::string_view key) const { return path_ + "." + std::string(key); }
  Status status() const { return status_; }
  // Takes over a nested reader's failure only if none is stored yet, so the first error merged is
  // the one reported, with the nested path already in its text.
  void Merge(const Status& st) {
    if (status_ && !st) status_ = st;
  }

 private:
  const JsonValue* Get(std::string_view key) const {
    if (!status_) return nullptr;
    const JsonValue* v = object_.Find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Mismatch(std::string_view key, std::string_view want) {
    if (status_) status_ = Fail(Errorf("{} must be {}", Path(key), want));
  }

  const JsonValue& object_;
  std::string path_;
  Status status_;
};

Result<Manifest> ReadManifestRecord(const JsonValue& value) {
  Manifest m;
  SchemaReader top(value, "manifest", {"format_version", "assets", "files", "audit"});
  top.Integer("format_version", m.format_version);
  const JsonValue::List* assets = top.List("assets");
  // Testing the status in the loop condition ends the walk at the first bad element. The
  // half-filled record is then dropped, because the status is returned in place of `m`.
  for (size_t i = 0; i < assets->size() && top.status(); ++i) {
    SchemaReader a((*assets)[i], fmt::format("manifest.assets[{}]", i), {"asset_id", "title"});
    std::string id, title;
    a.String("asset_id", id);
    a.String("title", title);
    top.Merge(a.status());
    m.asset_ids.push_back(std::move(id));
  }
  const JsonValue::List* files = top.List("files");
  for (size_t i = 0; i < files->size() && top.status(); ++i) {
    SchemaReader f((*files)[i], fmt::format("manifest.files[{}]", i), {"path", "size", "checksum", "asset_id"});
    ManifestFile file;
    f.String("path", file.path);
    f.Integer("size", file.size);
    f.String("checksum", file.checksum);
    f.String("asset_id", file.asset_id);
    top.Merge(f.status());
    m.files.push_back(std::move(file));
  }
  if (top.status()) {
    SchemaReader audit(top.Object("audit"), "manifest.audit", {"created_at", "downloader", "origin"});
    audit.String("created_at", m.created_at);
    SchemaReader downloader(audit.Object("downloader"), "manifest.audit.downloader", {"user_id", "username", "email"});
    SchemaReader origin(audit.Object("origin"), "manifest.audit.origin", {"ip", "user_agent", "request_id"});
    for (std::string_view f : {"user_id", "username", "email"}) {
      // operator[] creates the map entry even when the member is missing. All six audit keys
      // therefore exist, and ParseManifest compares an omitted field as an empty string instead of
      // passing over it.
      downloader.String(f, m.audit["downloader." + std::string(f)]);
    }
    for (std::string_view f : {"ip", "user_agent", "request_id"}) {
      origin.String(f, m.audit["origin." + std::string(f)]);
    }
    audit.Merge(downloader.status());
    audit.Merge(origin.status());
    top.Merge(audit.status());
  }
  TV_RETURN_IF_ERROR(top.status());
  return m;
}

// ---- Hashing

class FileHash {
 public:
  static Result<FileHash> Make(ChecksumKind kind) {
    FileHash h;
    h.kind_ = kind;
    if (kind == ChecksumKind::kSha256) {
      TV_ASSIGN_OR_RETURN(auto sha, crypto::Sha256Hasher::Create());
      h.sha_.emplace(std::move(sha));
    }
    return h;
  }
  // Does nothing for kNone, so CopyManifestFile can call it for every piece without asking whether
  // the entry has a checksum.
  void Update(std::string_view data) {
    if (kind_ == ChecksumKind::kBlake3) blake3_.Update(data);
    if (kind_ == ChecksumKind::kSha256) sha_->Update(data);
  }
  // "<algorithm>:<hex digest>".
  Result<std::string> Text() {
    // Must not be called for kNone: the code below would then use sha_, which Make fills only for
    // kSha256. CopyManifestFile checks the kind first.
    if (kind_ == ChecksumKind::kBlake3) return "blake3:" + crypto::ToHex(blake3_.Finalize());
    TV_ASSIGN_OR_RETURN(auto d, sha_->Finalize());
    return "sha256:" + crypto::ToHex(d);
  }

 private:
  ChecksumKind kind_ = ChecksumKind::kNone;
  Blake3Hasher blake3_;
  std::optional<crypto::Sha256Hasher> sha_;
};

// ---- Paths

// `p` made absolute and lexically clean, without a trailing separator.
Result<fs::path> AbsoluteClean(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Fail(Errorf("{}", ec.message()));
  // Normalizing "/tmp/out/" keeps an empty last component, and its parent_path would be "/tmp/out"
  // itself, which would put the staging directory inside the output. The loop strips it to
  // "/tmp/out"; has_relative_path stops it at the root.
  abs = abs.lexically_normal();
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// A fresh directory `prefix`XXXXXX in `parent` (mode 0700).
Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and `tmpl`
  // holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::Make<PathError>("mkdtemp", tmpl, errno));
  return fs::path(tmpl);
}

// Removes the staging directory with everything in it unless released.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  ~StagingGuard() {
    if (!path_.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// Requires the manifest as the first member, since no other file can be judged before `expected`
// is filled. It writes straight into `dir` and leaves what it wrote there on failure; the caller
// must discard the directory. Success means that the tar and the manifest name the same files,
// while directory members need no manifest entry.
Status ExtractMembers(TarReader& tar, ExtractionDir& dir, const JsonValue& header) {
  ExpectedFiles expected;
  std::set<std::string> met;
  bool first = true;
  for (;;) {
    auto next = tar.Next();
    if (!next) return Fail(Wrap(next.error(), "read authenticated TENV tar"));
    if (!*next) break;
    const TarHeader& member = **next;
    // From here on only this checked path is used for lookups, for duplicates and for creating
    // files, not the raw member name.
    TV_ASSIGN_OR_RETURN(std::string path, SafeTarPath(member.name));
    if (first) {
      first = false;
      if (path != "MANIFEST.json") return Fail("TENV tar must begin with MANIFEST.json");
      TV_ASSIGN_OR_RETURN(ManifestEntry manifest, ReadManifestEntry(tar, member, header));
      auto file = dir.CreateFile("MANIFEST.json");
      // A single status collects the create, write and close failures so that they share one
      // message. The exact manifest bytes are written, so the output keeps the document that was
      // checked.
      Status st = file ? file->Write(manifest.bytes) : Status(Fail(file.error()));
      if (st && file) st = file->Close();
      if (!st) return Fail(Wrap(st.error(), "write TENV MANIFEST.json"));
      expected = std::move(manifest.files);
      // Recording the manifest makes a second MANIFEST.json fail as a duplicate, like any other
      // repeated path.
      met.insert(path);
      continue;
    }
    if (!met.insert(path).second) return Fail(Errorf("duplicate TENV tar member {}", Quote(path)));
    if (member.type == '0' || member.type == '\0') {
      auto it = expected.find(path);
      if (it == expected.end()) return Fail(Errorf("TENV tar member {} is absent from MANIFEST.json", Quote(path)));
      // Parents are created from the file's own path, so the tar need not carry directory members:
      // "a/b/c.txt" asks for "a/b", and a name without a slash asks for nothing.
      if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
        if (auto st = dir.MakeDirs(path.substr(0, slash)); !st) {
          return Fail(Wrap(st.error(), "create extraction directory"));
        }
      }
      auto file = dir.CreateFile(path);
      if (!file) return Fail(Wrap(file.error(), fmt::format("create extracted file {}", Quote(path))));
      auto copied = CopyManifestFile(*file, tar, it->second);
      // Closed before either result is looked at, so the file is closed on the failure path too. A
      // copy error is reported ahead of a close error because it came first.
      const Status closed = file->Close();
      if (!copied) return Fail(Wrap(copied.error(), fmt::format("extract {}", Quote(path))));
      if (!closed) return Fail(Wrap(closed.error(), fmt::format("close extracted file {}", Quote(path))));
      // CopyManifestFile has already matched the byte count to the manifest; this also ties it to
      // the size in the tar header, so all three must agree.
      if (*copied != member.size) return Fail(Errorf("TENV tar member {} size mismatch", Quote(path)));
      it->second.seen = true;
    } else if (member.type == '5') {
      if (auto st = dir.MakeDirs(path); !st) return Fail(Wrap(st.error(), "create extraction directory"));
    } else {
      return Fail(Errorf("unsafe TENV tar member type for {}", Quote(path)));
    }
  }
  if (first) return Fail("TENV tar is missing MANIFEST.json");
  // The loop above refuses files that are not listed; this catches the reverse case, a listed file
  // that never came.
  for (const auto& [path, file] : expected) {
    if (!file.seen) return Fail(Errorf("TENV manifest member {} is missing from the tar", Quote(path)));
  }
  return Ok();
}

}  // namespace

Result<ChecksumKind> ChecksumHash(std::string_view checksum) {
  if (checksum.empty()) return ChecksumKind::kNone;
  const size_t colon = checksum.find(':');
  if (colon == std::string_view::npos) return Fail("checksum must be a lowercase 32-byte digest");
  const std::string_view algorithm = checksum.substr(0, colon);
  const std::string_view digest = checksum.substr(colon + 1);
  // The digest is judged before the algorithm name, so "md5:" with 32 digits fails for its length
  // and not as an unsupported algorithm. 64 hex digits stand for 32 bytes.
  if (digest.size() != 64 || ToLowerASCII(digest) != digest) {
    return Fail("checksum must be a lowercase 32-byte digest");
  }
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail("checksum digest is not hexadecimal");
  }
  if (algorithm == "blake3") return ChecksumKind::kBlake3;
  if (algorithm == "sha256") return ChecksumKind::kSha256;
  return Fail(Errorf("unsupported checksum algorithm {}", Quote(algorithm)));
}

Result<ExpectedFiles> ParseManifest(std::string_view manifest, const JsonValue& header) {
  auto value = DecodeJSON(manifest);
  if (!value) return Fail(Wrap(value.error(), "invalid TENV manifest JSON"));
  auto canonical = CanonicalJSON(*value);
  // Encoding the decoded value again and comparing bytes refuses a manifest that differs from its
  // canonical form only in layout, such as added spaces.
  if (!canonical || *canonical != manifest) return Fail("TENV manifest is not canonical JSON");
  auto record = ReadManifestRecord(*value);
  if (!record) return Fail(Wrap(record.error(), "invalid TENV v1 manifest schema"));
  const Manifest& m = *record;
  if (m.format_version != 1 || m.asset_ids.empty() || m.files.empty()) {
    return Fail("TENV manifest must contain v1 assets and files");
  }

  const JsonValue* content = header.Find("content");
  const JsonValue* signed_ids = content == nullptr ? nullptr : content->Find("asset_ids");
  std::set<std::string> header_ids;
  if (signed_ids != nullptr && signed_ids->is_list()) {
    for (const JsonValue& id : signed_ids->as_list()) {
      if (id.is_string()) header_ids.insert(id.as_string());
    }
  }
  // Each manifest id must be in the header, and the size test below then makes the two sets equal.
  // That test uses the length of the signed list, not of header_ids, so a repeated or non-string
  // header id cannot match: a signed list [A, A] with manifest [A] gives 1 against 2 and fails.
  std::set<std::string> manifest_ids;
  for (const std::string& id : m.asset_ids) {
    auto uuid = ParseUUID(id);
    // Formatting the parsed UUID again and comparing it accepts just one spelling of each id, so
    // the plain string comparisons with the header and the file entries are enough.
    if (!uuid || FormatUUID(*uuid) != id || !manifest_ids.insert(id).second || !header_ids.contains(id)) {
      return Fail("TENV manifest asset ids do not match the signed header");
    }
  }
  if (signed_ids == nullptr || !signed_ids->is_list() || manifest_ids.size() != signed_ids->as_list().size()) {
    return Fail("TENV manifest asset ids do not match the signed header");
  }

  const JsonValue* created_at = header.Find("created_at");
  bool audit_ok = created_at != nullptr && created_at->is_string() && created_at->as_string() == m.created_at;
  for (const auto& [key, value] : m.audit) {
    // The part before the first dot is the header section and the rest is the field:
    // "downloader.user_id" is looked up as "user_id" in "downloader".
    const size_t dot = key.find('.');
    audit_ok = audit_ok && kTenvChecks.HeaderString(header, key.substr(0, dot), key.substr(dot + 1)) == value;
  }
  if (!audit_ok) return Fail("TENV manifest audit payload does not match the signed header");

  ExpectedFiles files;
  for (const ManifestFile& f : m.files) {
    auto clean = SafeTarPath(f.path);
    // The path must already equal its cleaned form, because ExtractMembers looks files up by
    // cleaned tar path and another spelling would never be found. A size of 0 is allowed, and each
    // file must belong to an asset listed in this manifest.
    if (!clean || *clean == "MANIFEST.json" || *clean != f.path || f.size < 0 || !manifest_ids.contains(f.asset_id)) {
      return Fail(Errorf("invalid TENV manifest file entry {}", Quote(f.path)));
    }
    if (files.contains(f.path)) return Fail(Errorf("duplicate TENV manifest file path {}", Quote(f.path)));
    if (auto kind = ChecksumHash(f.checksum); !kind) {
      return Fail(Wrap(kind.error(), fmt::format("invalid TENV manifest checksum for {}", Quote(f.path))));
    }
    files.emplace(f.path, ExpectedFile{f.size, f.checksum, false});
  }
  return files;
}

Result<ManifestEntry> ReadManifestEntry(TarReader& tar, const TarHeader& member, const JsonValue& header) {
  if (member.type != '0' && member.type != '\0') return Fail("TENV MANIFEST.json must be a regular file");
  // Checked before the resize below, so a size claimed in the tar header cannot cause an
  // allocation above the limit.
  if (member.size < 1 || member.size > kTenvMaxManifestSize) return Fail("TENV MANIFEST.json size is out of range");
  ManifestEntry entry;
  entry.bytes.resize(static_cast<size_t>(member.size));
  if (!ReadExactly(tar, entry.bytes)) return Fail("read complete TENV MANIFEST.json");
  TV_ASSIGN_OR_RETURN(entry.files, ParseManifest(entry.bytes, header));
  return entry;
}

// Hashes and writes in the same pass, so a mismatch is known only after the bytes are in `dest`.
// The caller closes `dest` and must throw the file away on failure.
Result<int64_t> CopyManifestFile(OutputFile& dest, ByteReader& data, const ExpectedFile& entry) {
  TV_ASSIGN_OR_RETURN(ChecksumKind kind, ChecksumHash(entry.checksum));
  TV_ASSIGN_OR_RETURN(FileHash hash, FileHash::Make(kind));
  std::vector<char> buf(1 << 16);
  int64_t copied = 0;
  for (;;) {
    TV_ASSIGN_OR_RETURN(size_t n, data.Read(buf));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    hash.Update(piece);
    TV_RETURN_IF_ERROR(dest.Write(piece));
    copied += static_cast<int64_t>(n);
  }
  if (copied != entry.size) return Fail("size does not match manifest");
  if (kind != ChecksumKind::kNone) {
    TV_ASSIGN_OR_RETURN(std::string got, hash.Text());
    // Compares the whole text with its algorithm prefix, the form that ChecksumHash accepted
    // above.
    if (got != entry.checksum) return Fail("checksum does not match manifest");
  }
  return copied;
}

Status EnsureReplaceableOutput(const fs::path& output) {
  DIR* dir = ::opendir(output.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(Wrap(Error::Make<PathError>("open", output.string(), errno), "inspect output directory"));
  }
  bool empty = true;
  // readdir returns null both at the end and on failure and sets errno only on failure, so errno
  // has to be zero before the loop.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  // Saved at once because closedir may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (empty && err != 0) {
    return Fail(Wrap(Error::Make<PathError>("readdir", output.string(), err), "inspect output directory"));
  }
  if (!empty) return Fail(Errorf("output directory {} must not already contain files", Quote(output.string())));
  return Ok();
}

Status CommitStaging(const fs::path& staging, const fs::path& output) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing and takes the path
  // below. EnsureReplaceableOutput lets such a link through, since opendir reports ENOENT for it.
  if (::lstat(output.c_str(), &st) != 0 && errno == ENOENT) {
    if (::rename(staging.c_str(), output.c_str()) != 0) {
      return Fail(Wrap(Error::Make<PathError>("rename", staging.string(), errno), "commit extracted envelope"));
    }
    return Ok();
  }
  auto backup = MakeTempDir(output.parent_path(), ".tolvenar-empty-output-");
  if (!backup) return Fail(Wrap(backup.error(), "prepare empty output backup"));
  // mkdtemp serves only to find an unused name. The directory must go again because the output may
  // be a symbolic link, and rename cannot put a non-directory over a directory.
  if (::rmdir(backup->c_str()) != 0) {
    return Fail(Wrap(Error::Make<PathError>("rmdir", backup->string(), errno), "prepare empty output backup"));
  }
  if (::rename(output.c_str(), backup->c_str()) != 0) {
    return Fail(Wrap(Error::Make<PathError>("rename", output.string(), errno), "prepare output directory"));
  }
  if (::rename(staging.c_str(), output.c_str()) != 0) {
    // The error is built before the output is moved back, since that second rename may change
    // errno.
    const Error err = Error::Make<PathError>("rename", staging.string(), errno);
    ::rename(backup->c_str(), output.c_str());
    return Fail(Wrap(err, "commit extracted envelope"));
  }
  // What was moved aside goes, never followed: a symbolic link (dangling or
  // to an empty directory) is unlinked, a directory removed only when empty,
  // so whatever appeared in it meanwhile stays.
  ::remove(backup->c_str());
  return Ok();
}

Status ExtractBound(ByteReader& in, const SigningKeyRegistry& registry, std::span<const uint8_t> key,
                    const fs::path& output, std::string_view released_digest) {
  TV_ASSIGN_OR_RETURN(Parsed parsed, Parse(in));
  // An empty digest skips this comparison. Otherwise the file must still carry the very header for
  // which the key was released, even if another header would also have a valid signature.
  if (!released_digest.empty() &&
      !crypto::ConstantTimeEqual(crypto::Bytes(released_digest), crypto::Bytes(parsed.header_sha256))) {
    return Fail("TENV header changed after key release");
  }
  TV_RETURN_IF_ERROR(VerifySignature(parsed.header, registry));
  // The reader keeps a reference to the body owned by `parsed`, and the tar reader below draws on
  // this reader, so the three must be declared in this order to be destroyed in reverse.
  TV_ASSIGN_OR_RETURN(auto plaintext, DecryptReader::Open(*parsed.body, parsed.header, key));
  auto out = AbsoluteClean(output);
  if (!out) return Fail(Wrap(out.error(), "resolve output directory"));
  // Done before anything is created or decrypted, so an output that already holds files fails
  // early and leaves no new directory behind.
  TV_RETURN_IF_ERROR(EnsureReplaceableOutput(*out));
  const fs::path parent = out->parent_path();
  if (auto st = MakePrivateDir(parent); !st) return Fail(Wrap(st.error(), "create output parent"));
  // Placed beside the output because rename cannot move a directory to another file system.
  auto staging = MakeTempDir(parent, ".tolvenar-envelope-");
  if (!staging) return Fail(Wrap(staging.error(), "create private extraction staging directory"));
  // Declared before `dir`, so on an early return `dir` is destroyed first and the tree is removed
  // after that.
  StagingGuard guard(*staging);

  auto dir = ExtractionDir::Open(*staging, /*follow_links=*/false);
  if (!dir) return Fail(Wrap(dir.error(), "create private extraction staging directory"));
  TarReader tar(*plaintext);
  TV_RETURN_IF_ERROR(ExtractMembers(tar, *dir, parsed.header));
  // ExtractMembers stops at the end of the tar, which need not be the end of the body. Reading on
  // makes DecryptReader open the remaining chunks and compare the chunk count and size; skipping
  // this would commit files from a body cut short after the tar's end.
  TV_RETURN_IF_ERROR(Drain(*plaintext));
  TV_RETURN_IF_ERROR(CommitStaging(*staging, *out));
  // Reached only after the commit, when the staging path has become the output; every earlier
  // return leaves the guard armed.
  guard.Release();
  return Ok();
}

}  // namespace tv::envelope
