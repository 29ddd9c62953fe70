#include "storage/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "storage/backend.h"
#include "support/temp_env.h"

namespace tv::storage {
namespace {

class ChecksumTest : public ::testing::Test {
 protected:
  int Open(const std::string& content) {
    auto path = dir_.WriteFile("f.bin", content);
    fd_ = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  ~ChecksumTest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  tv::testing::TempDir dir_;
  int fd_ = -1;
};

std::string Md5Base64(std::string_view data) {
  auto d = crypto::Md5(data);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

TEST_F(ChecksumTest, FileBlake3CoversExactlyTheGivenSize) {
  // Longer than the read buffer, so the digest spans several reads.
  std::string content(700 * 1024 + 13, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  int fd = Open(content + "tail that is not hashed");
  auto sum = FileBlake3(fd, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, "blake3:" + Blake3Hex(content));

  auto empty = FileBlake3(fd, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "blake3:" + Blake3Hex(std::string_view()));
}

// Read from the device in aligned pieces, the digest is the same as from the
// page cache for every shape of file and size; a path that names another
// file is not read.
TEST_F(ChecksumTest, FileBlake3FromDeviceIsFileBlake3) {
  const std::string content = [] {
    std::string c(2 * 1024 * 1024 + 3 * 4096 + 99, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 31 + i / 4099);
    return c;
  }();
  const std::string path = dir_.WriteFile("d.bin", content).string();
  const std::string other = dir_.WriteFile("other.bin", std::string(content.size(), 'o')).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t align = DirectWriter(fd, path).alignment();  // 0 where the file system takes no direct I/O
  const std::string_view all(content);
  struct Case {
    int64_t size;
    std::string named;
    size_t align;
  };
  const Case cases[] = {
      {0, path, align},
      {1, path, align},
      {4095, path, align},
      {4096, path, align},
      {2 * 1024 * 1024, path, align},
      {static_cast<int64_t>(content.size()), path, align},
      {static_cast<int64_t>(content.size()) - 5000, path, align},  // the file goes on past the size
      {static_cast<int64_t>(content.size()), other, align},        // another file's path
      {static_cast<int64_t>(content.size()), path, 0},             // writes that went through the cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.named + " " + std::to_string(c.align));
    auto sum = FileBlake3FromDevice(fd, c.named, c.size, c.align);
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(*sum, "blake3:" + Blake3Hex(all.substr(0, static_cast<size_t>(c.size))));
  }
  auto past = FileBlake3FromDevice(fd, path, static_cast<int64_t>(content.size()) + 1, align);
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), ErrEOF()));
  ::close(fd);
}

TEST_F(ChecksumTest, FileShorterThanItsSizeIsEOF) {
  int fd = Open("abc");
  auto sum = FileBlake3(fd, 4);
  ASSERT_FALSE(sum);
  EXPECT_TRUE(Is(sum.error(), ErrEOF()));
  auto md5 = SectionMD5(fd, 1, 5);
  ASSERT_FALSE(md5);
  EXPECT_TRUE(Is(md5.error(), ErrEOF()));
}

TEST_F(ChecksumTest, SectionMD5IsContentMd5OfTheSection) {
  const std::string content = "0123456789abcdefghij";
  int fd = Open(content);
  auto md5 = SectionMD5(fd, 5, 3);
  ASSERT_TRUE(md5) << md5.error().Message();
  EXPECT_EQ(*md5, Md5Base64("567"));
  EXPECT_EQ(md5->size(), 24u);
  EXPECT_TRUE(md5->ends_with("=="));
  // Positional reads leave the descriptor's own offset alone.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  auto none = SectionMD5(fd, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Md5Base64(""));
}

// Sections hashed side by side give each section's own Content-MD5: sections
// of several read buffers and of none, overlapping, and ending at the file's end.
TEST_F(ChecksumTest, SectionMD5sEqualSectionMD5OfEach) {
  std::string content(900 * 1024 + 77, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 777);
  int fd = Open(content);
  const int64_t size = static_cast<int64_t>(content.size());
  const std::vector<FileSection> sections = {
      {0, 300 * 1024}, {300 * 1024, 600 * 1024}, {size - 1000, 1000}, {5, 0}, {7, 100}, {0, size}, {64, 65}};
  auto all = SectionMD5s(fd, sections);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ((*all)[i], Md5Base64(std::string_view(content).substr(sections[i].offset, sections[i].length)))
        << "section " << i;
  }
  const std::vector<FileSection> past_end = {{0, 10}, {size - 5, 10}};
  auto eof = SectionMD5s(fd, past_end);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrEOF()));
}

// The upload's checksum pass: the parts of a file read side by side give each
// part's Content-MD5 and BLAKE3 runs that, appended in part order, give the
// file's digest. Sizes around the BLAKE3 chunk and the read buffer, parts
// aligned to chunks and not, a short last part, an empty file, and groups of
// parts smaller than the file's part count.
TEST_F(ChecksumTest, SectionSumsGiveEachPartsMd5AndTheFilesBlake3) {
  struct Case {
    size_t size;
    size_t part;
    size_t group;  // parts read together
  };
  const Case cases[] = {
      {0, 1024, 16},
      {1, 1024, 16},
      {1023, 1024, 16},
      {1024, 1024, 16},
      {1025, 1024, 16},
      {5 * 1024, 1024, 3},
      {3500, 1000, 16},
      {31 * 1000 + 5, 1000, 10},
      {600 * 1024, 256 * 1024, 16},
      {1024 * 1024 + 17, 256 * 1024 + 1024, 2},
      {2 * 1024 * 1024, 1024 * 1024, 16},
      {700 * 1024 + 3, 300 * 1024 + 7, 16},
      {7 * 1024 * 1024 + 100, 3 * 1024 * 1024, 16},    // parts of 3 MiB: several reads each, the last one short
      {3 * 513 * 1024, 513 * 1024, 16},                // parts of two reads and one chunk more
      {2 * (800 * 1024 + 5) + 11, 800 * 1024 + 5, 4},  // three reads and a short one, from odd offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in parts of " << c.part << ", groups of " << c.group);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 1021);
    if (fd_ >= 0) ::close(fd_);
    int fd = Open(content);
    std::vector<FileSection> parts;
    for (size_t off = 0; off < c.size || (c.size == 0 && parts.empty()); off += c.part) {
      parts.push_back({static_cast<int64_t>(off), static_cast<int64_t>(std::min(c.part, c.size - off))});
    }
    Blake3Hasher file;
    for (size_t first = 0; first < parts.size(); first += c.group) {
      const std::span<const FileSection> group =
          std::span(parts).subspan(first, std::min(c.group, parts.size() - first));
      for (bool md5 : {true, false}) {
        auto sums = SectionSumsOf(Context(), fd, group, md5);
        ASSERT_TRUE(sums) << sums.error().Message();
        ASSERT_EQ(sums->size(), group.size());
        for (size_t i = 0; i < group.size(); ++i) {
          const std::string_view bytes = std::string_view(content).substr(group[i].offset, group[i].length);
          EXPECT_EQ((*sums)[i].content_md5, md5 ? Md5Base64(bytes) : "") << "part " << first + i;
          if (md5) {
            ASSERT_TRUE((*sums)[i].blake3.AppendTo(file));
            continue;
          }
          // Each part's run also stands alone as the digest of the file up to its end.
          Blake3Hasher upto;
          upto.Update(std::string_view(content).substr(0, group[i].offset));
          ASSERT_TRUE((*sums)[i].blake3.AppendTo(upto));
          EXPECT_EQ(upto.Finalize(), Blake3(std::string_view(content).substr(0, group[i].offset + group[i].length)));
        }
      }
    }
    EXPECT_EQ(Blake3Hex(file.Finalize()), Blake3Hex(content));
  }
}

TEST_F(ChecksumTest, SectionSumsOfAFileThatEndsTooSoonOrOfAnEndedScopeFail) {
  int fd = Open(std::string(5000, 'x'));
  const std::vector<FileSection> parts = {{0, 2048}, {2048, 2048}, {4096, 2048}};
  auto sums = SectionSumsOf(Context(), fd, parts);
  ASSERT_FALSE(sums);
  EXPECT_TRUE(Is(sums.error(), ErrEOF()));

  auto [ended, cancel] = Context::WithCancel(Context());
  cancel();
  auto cancelled = SectionSumsOf(ended, fd, std::span(parts).first(2));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
}

TEST_F(ChecksumTest, Blake3RunRefusesOutOfOrderBytesAndAHasherAtAnotherPlace) {
  const std::string content(4096, 'y');
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  Blake3Run run;
  ASSERT_TRUE(run.Add(1024, bytes.first(1024)));
  EXPECT_FALSE(run.Add(3072, bytes.first(1024)));  // a gap
  Blake3Hasher at_start;
  EXPECT_FALSE(run.AppendTo(at_start));  // the run starts at 1024
}

}  // namespace
}  // namespace tv::storage
