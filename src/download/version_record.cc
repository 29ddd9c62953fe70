#include "download/version_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::download {
namespace {

constexpr std::string_view kMagic = "tolvenar download version 1\n";
// Far above what a record holds: a bucket name of at most 63 bytes, a key of
// at most 1,024, an ETag.
constexpr size_t kMaxRecord = 8 * 1024;

Error PathFailure(const char* op, const std::string& path, int code) { return Error::Make<PathError>(op, path, code); }

// Opens (making it with mode 0700 when `create`) the directory `name` below
// `parent`; a link or anything else in its place is refused.
int OpenPrivate(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string RecordName(std::string_view name) {
  auto digest = crypto::Sha256(name);
  return digest ? crypto::ToHex(*digest) : std::string();
}

// The next line of `text` (without its '\n'); none when there is no '\n'.
std::optional<std::string_view> NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return line;
}

std::optional<ObjectVersion> Parse(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  text.remove_prefix(kMagic.size());
  auto size = NextLine(text);
  auto etag = NextLine(text);
  auto bucket = NextLine(text);
  if (!size || !etag || !bucket || etag->empty()) return std::nullopt;
  ObjectVersion v;
  auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), v.size);
  if (ec != std::errc() || end != size->data() + size->size() || v.size < 0) return std::nullopt;
  v.etag = std::string(*etag);
  v.bucket = std::string(*bucket);
  v.key = std::string(text);
  return v;
}

}  // namespace

bool InPrivateDir(std::string_view name) {
  const std::string_view top = kPrivateDir.substr(0, kPrivateDir.find('/'));
  return name == top || name == kPrivateDir || name.starts_with(std::string(kPrivateDir) + "/");
}

VersionRecords::VersionRecords(int out_dir, std::string shown) : out_dir_(out_dir), shown_(std::move(shown)) {}

VersionRecords::~VersionRecords() {
  if (dir_ >= 0) ::close(dir_);
}

Result<int> VersionRecords::Dir(bool create) {
  if (dir_ >= 0) return dir_;
  const std::string top(kPrivateDir.substr(0, kPrivateDir.find('/')));
  const std::string sub(kPrivateDir.substr(kPrivateDir.find('/') + 1));
  int parent = OpenPrivate(out_dir_, top.c_str(), create);
  if (parent < 0) return Fail(PathFailure("open", shown_ + "/" + top, errno));
  dir_ = OpenPrivate(parent, sub.c_str(), create);
  const int err = errno;
  ::close(parent);
  if (dir_ < 0) return Fail(PathFailure("open", shown_ + "/" + std::string(kPrivateDir), err));
  return dir_;
}

std::optional<ObjectVersion> VersionRecords::Load(std::string_view name) {
  auto dir = Dir(false);
  const std::string file = RecordName(name);
  if (!dir || file.empty()) return std::nullopt;
  // Opened without waiting, so that a FIFO in its place is refused.
  int fd = ::openat(*dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxRecord) {
    text.resize(static_cast<size_t>(st.st_size));
    auto got = PRead(fd, text, 0);
    if (!got) text.clear();
    text.resize(got ? *got : 0);
  }
  ::close(fd);
  return Parse(text);
}

Status VersionRecords::Save(std::string_view name, const ObjectVersion& version) {
  auto fail = [&](Error err) { return Fail(Wrap(std::move(err), fmt::format("keep version of {}", name))); };
  if (version.etag.empty() || version.etag.find('\n') != std::string::npos ||
      version.bucket.find('\n') != std::string::npos) {
    return fail(Error("the object names no usable version"));
  }
  auto dir = Dir(true);
  if (!dir) return fail(dir.error());
  const std::string file = RecordName(name);
  if (file.empty()) return fail(Error("hash the file name"));
  const std::string fresh = file + ".new";
  const std::string shown = shown_ + "/" + std::string(kPrivateDir) + "/" + fresh;
  // Made anew, never opened where it stands: what a killed run left under
  // that name (or a link planted there) is removed first.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(*dir, fresh.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlinkat(*dir, fresh.c_str(), 0) == 0)
    fd = ::openat(*dir, fresh.c_str(), kFlags, 0600);
  if (fd < 0) return fail(PathFailure("create", shown, errno));
  const std::string text =
      fmt::format("{}{}\n{}\n{}\n{}", kMagic, version.size, version.etag, version.bucket, version.key);
  Status st = PWrite(fd, text, 0);
  if (::close(fd) != 0 && st) st = Fail(PathFailure("close", shown, errno));
  if (st && ::renameat(*dir, fresh.c_str(), *dir, file.c_str()) != 0) st = Fail(PathFailure("rename", shown, errno));
  if (!st) {
    ::unlinkat(*dir, fresh.c_str(), 0);
    return fail(st.error());
  }
  return Ok();
}

Status VersionRecords::Remove(std::string_view name) {
  auto dir = Dir(false);
  if (!dir) {
    if (IsNotExist(dir.error())) return Ok();
    return Fail(Wrap(dir.error(), fmt::format("drop version of {}", name)));
  }
  const std::string file = RecordName(name);
  if (!file.empty() && ::unlinkat(*dir, file.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Wrap(PathFailure("remove", shown_ + "/" + std::string(kPrivateDir) + "/" + file, errno),
                     fmt::format("drop version of {}", name)));
  }
  return Ok();
}

}  // namespace tv::download
