#include "envelope/tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/tenv_sealer.h"

namespace tv::envelope {
namespace {

using testing::BuildTar;
using testing::TarMember;

struct Read {
  std::vector<TarHeader> members;
  std::vector<std::string> data;
  std::string error;
};

Read ReadAll(std::string_view archive) {
  MemoryReader in(archive);
  TarReader tar(in);
  Read out;
  for (;;) {
    auto next = tar.Next();
    if (!next) {
      out.error = next.error().Message();
      return out;
    }
    if (!*next) return out;
    out.members.push_back(**next);
    std::string data;
    char buf[100];
    for (;;) {
      auto n = tar.Read(buf);
      if (!n) {
        out.error = n.error().Message();
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out.data.push_back(data);
  }
}

// Sets the header checksum of the block at `offset` after an edit.
void Rechecksum(std::string& archive, size_t offset) {
  char* b = archive.data() + offset;
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(b[i]);
  snprintf(b + 148, 8, "%06o", sum);
  b[155] = ' ';
}

TEST(TarReaderTest, MembersWithTheirTypesNamesAndData) {
  const std::string long_name = std::string(120, 'n') + "/file.txt";
  const std::string gnu_name = std::string(150, 'g');
  const std::string archive = BuildTar({
      {.name = "a.txt", .data = "alpha"},
      {.name = "dir/", .type = '5'},
      {.name = long_name, .data = std::string(700, 'p')},
      {.name = gnu_name, .data = "gnu", .gnu_long_name = true},
      {.name = "link", .type = '2', .linkname = "../../etc/passwd"},
      {.name = "hard", .type = '1', .linkname = "a.txt", .header_size = 7},
      {.name = "old", .type = '\0', .data = "v7"},
      {.name = "short", .data = "0123456789", .pax = {{"size", "4"}}},
  });
  Read r = ReadAll(archive);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.members.size(), 8u);
  EXPECT_EQ(r.members[0].name, "a.txt");
  EXPECT_EQ(r.data[0], "alpha");
  EXPECT_EQ(r.members[1].type, '5');
  EXPECT_EQ(r.members[2].name, long_name);
  EXPECT_EQ(r.data[2], std::string(700, 'p'));
  EXPECT_EQ(r.members[3].name, gnu_name);
  EXPECT_EQ(r.data[3], "gnu");
  EXPECT_EQ(r.members[4].type, '2');
  EXPECT_EQ(r.members[4].linkname, "../../etc/passwd");
  // A link's header size carries no data: the next header follows at once.
  EXPECT_EQ(r.members[5].type, '1');
  EXPECT_EQ(r.data[5], "");
  EXPECT_EQ(r.members[6].type, '\0');
  EXPECT_EQ(r.data[6], "v7");
  // The pax size wins over the header's.
  EXPECT_EQ(r.members[7].size, 4);
  EXPECT_EQ(r.data[7], "0123");
}

TEST(TarReaderTest, UstarPrefixAndBase256Size) {
  std::string archive = BuildTar({{.name = "file", .data = "xyz"}});
  std::memcpy(&archive[345], "some/dir", 8);
  Rechecksum(archive, 0);
  Read r = ReadAll(archive);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.members[0].name, "some/dir/file");

  archive = BuildTar({{.name = "big", .data = "abc"}});
  std::memset(&archive[124], 0, 12);
  archive[124] = static_cast<char>(0x80);
  archive[135] = 3;
  Rechecksum(archive, 0);
  r = ReadAll(archive);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.members[0].size, 3);
  EXPECT_EQ(r.data[0], "abc");
}

TEST(TarReaderTest, EndOfArchive) {
  const std::string one = BuildTar({{.name = "a", .data = "1"}}, 0);
  EXPECT_EQ(ReadAll(one).error, "") << "the stream may end at a member boundary";
  EXPECT_EQ(ReadAll(one).members.size(), 1u);
  EXPECT_EQ(ReadAll(one + std::string(512, '\0')).error, "");
  EXPECT_EQ(ReadAll("").members.size(), 0u);

  // Whatever follows the end marker is not read.
  const std::string trailing = BuildTar({{.name = "a", .data = "1"}}) + "garbage";
  EXPECT_EQ(ReadAll(trailing).error, "");

  const std::string zero_then_member = one.substr(0, 0) + std::string(512, '\0') + one;
  EXPECT_EQ(ReadAll(zero_then_member).error, "tar: invalid header");
}

TEST(TarReaderTest, DamagedArchives) {
  const std::string good = BuildTar({{.name = "a", .data = std::string(600, 'a')}, {.name = "b", .data = "b"}});
  std::string bad_sum = good;
  bad_sum[0] = 'z';
  std::string bad_size = good;
  bad_size[124] = '9';
  Rechecksum(bad_size, 0);
  std::string negative = BuildTar({{.name = "n", .header_size = -1}});
  struct Case {
    std::string name, archive, want;
  } cases[] = {
      {"checksum", bad_sum, "tar: invalid header"},
      {"octal digit", bad_size, "tar: invalid header"},
      {"negative size", negative, "tar: invalid header"},
      {"data cut short", good.substr(0, 512 + 300), "tar: unexpected end of archive"},
      {"header cut short", good.substr(0, 100), "tar: unexpected end of archive"},
      {"padding cut short", good.substr(0, 512 + 700), "tar: unexpected end of archive"},
      {"pax header alone", BuildTar({{.name = "x", .type = 'x', .data = "10 path=a\n"}}, 0),
       "tar: unexpected end of archive"},
      {"bad pax record", BuildTar({{.name = "x", .type = 'x', .data = "99 path=a\n"}}), "tar: invalid header"},
      {"pax sparse", BuildTar({{.name = "s", .data = "x", .pax = {{"GNU.sparse.major", "1"}}}}),
       "tar: sparse files are not supported"},
      {"huge pax header", BuildTar({{.name = "x", .type = 'x', .data = std::string(2 << 20, 'a')}}),
       "tar: extended header too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.archive).error, c.want) << c.name;
}

TEST(TarReaderTest, StreamErrorsPassUnchanged) {
  class Failing : public ByteReader {
   public:
    Result<size_t> Read(std::span<char>) override { return Fail("TENV chunk 3 authentication failed"); }
  } failing;
  TarReader tar(failing);
  auto next = tar.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "TENV chunk 3 authentication failed");
}

}  // namespace
}  // namespace tv::envelope
