#include "envelope/tenv_extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "envelope/tenv_header.h"
#include "support/temp_env.h"
#include "support/tenv_sealer.h"

namespace tv::envelope {
namespace {

namespace fs = std::filesystem;
using testing::TarMember;
using testing::TempDir;
using testing::TenvSealer;

std::string Extract(const TenvSealer& s, const fs::path& out, std::string_view digest = "") {
  const std::string file = s.Seal();
  MemoryReader in(file);
  auto st = ExtractBound(in, s.Registry(), s.KeyBytes(), out, digest);
  return st ? "ok" : st.error().Message();
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Extraction into a fresh directory fails with `want` and leaves nothing there.
void ExpectRefused(const TenvSealer& s, std::string_view want, std::string_view name) {
  TempDir tmp;
  EXPECT_EQ(Extract(s, tmp.path() / "out"), want) << name;
  EXPECT_TRUE(Names(tmp.path()).empty()) << name << ": staging and output must be gone";
}

std::string Digest(const TenvSealer& s) {
  const std::string file = s.Seal();
  MemoryReader in(file);
  return Parse(in)->header_sha256;
}

TEST(TenvExtractTest, ExtractsEveryListedFile) {
  TempDir tmp;
  TenvSealer s;
  const fs::path out = tmp.path() / "new" / "out";
  const fs::path sealed = tmp.WriteFile("in/delivery.tenv", s.Seal());
  auto file = FileReader::Open(sealed);
  ASSERT_TRUE(file);
  ASSERT_TRUE(ExtractBound(*file, s.Registry(), s.KeyBytes(), out, Digest(s)));
  EXPECT_EQ(*ReadFile(out / "data/a.csv"), s.files[0].data);
  EXPECT_EQ(*ReadFile(out / "data/deep/b.bin"), s.files[1].data);
  EXPECT_TRUE(DecodeJSON(*ReadFile(out / "MANIFEST.json")));
  EXPECT_EQ(Mode(out), 0700u);
  EXPECT_EQ(Mode(out / "data/deep"), 0700u);
  EXPECT_EQ(Mode(out / "data/a.csv"), 0600u);
  EXPECT_EQ(Mode(out / "MANIFEST.json"), 0600u);
  EXPECT_EQ(Names(out.parent_path()), std::set<std::string>{"out"}) << "no staging directory is left";
  EXPECT_EQ(FileReader::Open(tmp.path() / "missing").error().Message().rfind("open ", 0), 0u);
}

TEST(TenvExtractTest, OutputDirectoryRules) {
  TempDir tmp;
  TenvSealer s;
  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  ASSERT_EQ(Extract(s, out / ""), "ok") << "an empty directory is replaced";
  EXPECT_TRUE(fs::exists(out / "data/a.csv"));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"out"}) << "the moved-aside directory is gone";

  const fs::path full = tmp.path() / "full";
  fs::create_directory(full);
  tmp.WriteFile("full/.hidden", "x");
  EXPECT_EQ(Extract(s, full), "output directory \"" + full.string() + "\" must not already contain files");

  tmp.WriteFile("plain", "x");
  EXPECT_TRUE(Extract(s, tmp.path() / "plain").starts_with("inspect output directory: "));

  // A symbolic link as the output, dangling or to an empty directory, is
  // replaced like an empty directory; the link goes and its target stays.
  const fs::path links = tmp.path() / "links";
  fs::create_directories(links / "empty");
  fs::create_directory_symlink("empty", links / "to-empty");
  fs::create_directory_symlink("nowhere", links / "dangling");
  for (const char* name : {"to-empty", "dangling"}) {
    ASSERT_EQ(Extract(s, links / name), "ok") << name;
    EXPECT_FALSE(fs::is_symlink(links / name)) << name;
    EXPECT_TRUE(fs::exists(links / name / "data/a.csv")) << name;
  }
  EXPECT_EQ(Names(links), (std::set<std::string>{"dangling", "empty", "to-empty"})) << "no moved-aside link is left";
  EXPECT_TRUE(fs::is_empty(links / "empty"));

  EXPECT_EQ(Extract(s, tmp.path() / "later" / "out", std::string(64, '0')), "TENV header changed after key release");
  EXPECT_FALSE(fs::exists(tmp.path() / "later")) << "nothing is created before the digest matches";
}

TEST(TenvExtractTest, HostileArchivesLeaveNothingBehind) {
  using Edit = std::function<void(std::vector<TarMember>&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"no manifest first", [](auto& m) { std::swap(m[0], m[1]); }, "TENV tar must begin with MANIFEST.json"},
      {"empty archive", [](auto& m) { m.clear(); }, "TENV tar is missing MANIFEST.json"},
      {"manifest as a directory", [](auto& m) { m[0].type = '5'; }, "TENV MANIFEST.json must be a regular file"},
      {"parent escape", [](auto& m) { m.push_back({.name = "../x", .data = "x"}); },
       "unsafe TENV tar member path \"../x\""},
      {"absolute path", [](auto& m) { m.push_back({.name = "/etc/x"}); }, "unsafe TENV tar member path \"/etc/x\""},
      {"drive prefix", [](auto& m) { m.push_back({.name = "C:x"}); }, "unsafe TENV tar member path \"C:x\""},
      {"symbolic link", [](auto& m) { m.push_back({.name = "data/l", .type = '2', .linkname = "/etc"}); },
       "unsafe TENV tar member type for \"data/l\""},
      {"hard link", [](auto& m) { m.push_back({.name = "h", .type = '1', .linkname = "data/a.csv"}); },
       "unsafe TENV tar member type for \"h\""},
      {"fifo", [](auto& m) { m.push_back({.name = "f", .type = '6'}); }, "unsafe TENV tar member type for \"f\""},
      {"pax global header", [](auto& m) { m.insert(m.begin() + 1, {.name = "g", .type = 'g', .data = "9 a=bcd\n"}); },
       "unsafe TENV tar member type for \"g\""},
      {"unlisted file", [](auto& m) { m.push_back({.name = "extra.txt", .data = "x"}); },
       "TENV tar member \"extra.txt\" is absent from MANIFEST.json"},
      {"duplicate member", [](auto& m) { m.push_back(m[1]); }, "duplicate TENV tar member \"data/a.csv\""},
      {"second manifest", [](auto& m) { m.push_back({.name = "./MANIFEST.json", .data = "{}"}); },
       "duplicate TENV tar member \"MANIFEST.json\""},
      {"missing file", [](auto& m) { m.pop_back(); },
       "TENV manifest member \"data/deep/b.bin\" is missing from the tar"},
      {"changed byte", [](auto& m) { m[1].data[0] ^= 1; }, "extract \"data/a.csv\": checksum does not match manifest"},
      {"longer file", [](auto& m) { m[1].data += "x"; }, "extract \"data/a.csv\": size does not match manifest"},
      {"directory in place of a listed file",
       [](auto& m) { m.insert(m.begin() + 1, TarMember{.name = "data/a.csv", .type = '5'}); },
       "duplicate TENV tar member \"data/a.csv\""},
  };
  for (const auto& c : cases) {
    TenvSealer s;
    s.edit_members = c.edit;
    ExpectRefused(s, c.want, c.name);
  }
}

TEST(TenvExtractTest, AcceptedArchiveVariants) {
  TempDir tmp;
  TenvSealer s;
  s.files[0].checksum_kind = "";  // size only
  s.edit_members = [](std::vector<TarMember>& m) {
    m[0].name = "./MANIFEST.json";
    m[1].data[0] ^= 1;  // same size, no checksum: accepted
    m.insert(m.begin() + 1, TarMember{.name = "empty/dir/", .type = '5'});
    m.push_back({.name = "a//b/./c/", .type = '5'});
  };
  ASSERT_EQ(Extract(s, tmp.path() / "out"), "ok");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "out/empty/dir"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "out/a/b/c"));
}

TEST(TenvExtractTest, BodyIsReadToTheEnd) {
  TempDir tmp;
  TenvSealer s;
  s.edit_frames = [&s](std::vector<std::string>& frames) { frames.push_back(s.Frame(frames.size(), "tail")); };
  const std::string err = Extract(s, tmp.path() / "out");
  EXPECT_TRUE(err.starts_with("signed TENV chunk count ")) << err;
  EXPECT_TRUE(Names(tmp.path()).empty());

  TenvSealer damaged;
  damaged.edit_frames = [](std::vector<std::string>& frames) { frames[frames.size() - 3][8] ^= 1; };
  EXPECT_TRUE(Extract(damaged, tmp.path() / "out").starts_with("read authenticated TENV tar: TENV chunk "))
      << Extract(damaged, tmp.path() / "out");
  EXPECT_TRUE(Names(tmp.path()).empty());
}

TEST(TenvExtractTest, ManifestChecks) {
  using Edit = std::function<void(JsonValue&)>;
  auto file0 = [](JsonValue& m) -> JsonValue::Object& { return m.as_object()["files"].as_list()[0].as_object(); };
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"audit ip",
       [](JsonValue& m) { m.as_object()["audit"].as_object()["origin"].as_object()["ip"] = JsonValue("198.51.100.1"); },
       "TENV manifest audit payload does not match the signed header"},
      {"upper-case asset id",
       [](JsonValue& m) {
         m.as_object()["assets"].as_list()[0].as_object()["asset_id"] =
             JsonValue("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");
       },
       "TENV manifest asset ids do not match the signed header"},
      {"version 2", [](JsonValue& m) { m.as_object()["format_version"] = JsonValue::Integer(2); },
       "TENV manifest must contain v1 assets and files"},
      {"no files", [](JsonValue& m) { m.as_object()["files"] = JsonValue(); },
       "TENV manifest must contain v1 assets and files"},
      {"unknown member", [&](JsonValue& m) { file0(m)["mode"] = JsonValue::Integer(1); },
       "invalid TENV v1 manifest schema: unknown field \"mode\" in manifest.files[0]"},
      {"size as text", [&](JsonValue& m) { file0(m)["size"] = JsonValue("12"); },
       "invalid TENV v1 manifest schema: manifest.files[0].size must be an integer"},
      {"path not clean", [&](JsonValue& m) { file0(m)["path"] = JsonValue("data//a.csv"); },
       "invalid TENV manifest file entry \"data//a.csv\""},
      {"manifest path", [&](JsonValue& m) { file0(m)["path"] = JsonValue("MANIFEST.json"); },
       "invalid TENV manifest file entry \"MANIFEST.json\""},
      {"negative size", [&](JsonValue& m) { file0(m)["size"] = JsonValue::Integer(-1); },
       "invalid TENV manifest file entry \"data/a.csv\""},
      {"foreign asset", [&](JsonValue& m) { file0(m)["asset_id"] = JsonValue("00000000-0000-4000-8000-000000000000"); },
       "invalid TENV manifest file entry \"data/a.csv\""},
      {"duplicate path",
       [](JsonValue& m) {
         auto& files = m.as_object()["files"].as_list();
         files[1].as_object()["path"] = files[0].as_object()["path"];
       },
       "duplicate TENV manifest file path \"data/a.csv\""},
      {"algorithm in upper case",
       [&](JsonValue& m) { file0(m)["checksum"] = JsonValue("SHA256:" + std::string(64, 'a')); },
       "invalid TENV manifest checksum for \"data/a.csv\": unsupported checksum algorithm \"SHA256\""},
      {"md5", [&](JsonValue& m) { file0(m)["checksum"] = JsonValue("md5:" + std::string(64, 'a')); },
       "invalid TENV manifest checksum for \"data/a.csv\": unsupported checksum algorithm \"md5\""},
      {"upper-case digest", [&](JsonValue& m) { file0(m)["checksum"] = JsonValue("sha256:" + std::string(64, 'A')); },
       "invalid TENV manifest checksum for \"data/a.csv\": checksum must be a lowercase 32-byte digest"},
      {"short digest", [&](JsonValue& m) { file0(m)["checksum"] = JsonValue("sha256:abc"); },
       "invalid TENV manifest checksum for \"data/a.csv\": checksum must be a lowercase 32-byte digest"},
      {"no colon", [&](JsonValue& m) { file0(m)["checksum"] = JsonValue(std::string(64, 'a')); },
       "invalid TENV manifest checksum for \"data/a.csv\": checksum must be a lowercase 32-byte digest"},
      {"not hex", [&](JsonValue& m) { file0(m)["checksum"] = JsonValue("sha256:" + std::string(64, 'g')); },
       "invalid TENV manifest checksum for \"data/a.csv\": checksum digest is not hexadecimal"},
  };
  for (const auto& c : cases) {
    TenvSealer s;
    s.edit_manifest = c.edit;
    ExpectRefused(s, c.want, c.name);
  }

  TempDir tmp;
  TenvSealer two;
  two.asset_ids.push_back("b1b2c3d4-e5f6-4789-8abc-def012345678");
  two.edit_manifest = [](JsonValue& m) { m.as_object()["assets"].as_list().pop_back(); };
  EXPECT_EQ(Extract(two, tmp.path() / "out"), "TENV manifest asset ids do not match the signed header");

  TenvSealer spaced;
  spaced.edit_manifest_bytes = [](std::string& m) { m.insert(1, " "); };
  EXPECT_EQ(Extract(spaced, tmp.path() / "out"), "TENV manifest is not canonical JSON");
  TenvSealer lone;
  lone.edit_manifest_bytes = [](std::string& m) { m.replace(m.find("Asset "), 6, "\\udc00"); };
  EXPECT_EQ(Extract(lone, tmp.path() / "out"), "TENV manifest is not canonical JSON");
  TenvSealer dup;
  dup.edit_manifest_bytes = [](std::string& m) { m.insert(1, "\"audit\":{},"); };
  EXPECT_EQ(Extract(dup, tmp.path() / "out"), "invalid TENV manifest JSON: duplicate JSON key \"audit\"");
}

TEST(TenvExtractTest, SafeTarPath) {
  struct Case {
    std::string_view name, want;  // want "" for refused
  } cases[] = {
      {"a//b/./c", "a/b/c"},
      {"./MANIFEST.json", "MANIFEST.json"},
      {"a/b/../c/", "a/c"},
      {"console", "console"},
      {"nul_data", "nul_data"},
      {"COM0", "COM0"},
      {"COM10.txt", "COM10.txt"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/x", ""},
      {"C:x", ""},
      {"a\\b", ""},
      {"dir/con.txt", ""},
      {"Aux", ""},
      {"lpt9", ""},
      {"clock$.log", ""},
      {"name.", ""},
      {"name ", ""},
      {"a:b", ""},
      {"tab\there", ""},
      {std::string_view("nul\0byte", 8), ""},
  };
  for (const auto& c : cases) {
    auto r = SafeTarPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "unsafe TENV tar member path " + Quote(c.name));
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(TenvExtractTest, ExtractionDirNeverFollowsLinks) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "inside");
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "inside" / "link");
  auto dir = ExtractionDir::Open(tmp.path() / "inside", /*follow_links=*/false);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->MakeDirs("link/sub"));
  EXPECT_FALSE(dir->CreateFile("link/file"));
  EXPECT_FALSE(dir->CreateFile("link"));
  EXPECT_TRUE(Names(tmp.path() / "elsewhere").empty());
  ASSERT_TRUE(dir->MakeDirs("a/b"));
  auto f = dir->CreateFile("a/b/f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("data"));
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(dir->CreateFile("a/b/f")) << "files are created exclusively";
  EXPECT_EQ(*ReadFile(tmp.path() / "inside/a/b/f"), "data");
}

TEST(TenvExtractTest, CommitKeepsWhatAppearedInTheOldOutput) {
  TempDir tmp;
  const fs::path staging = tmp.path() / ".tolvenar-envelope-x";
  const fs::path out = tmp.path() / "out";
  fs::create_directory(staging);
  tmp.WriteFile(".tolvenar-envelope-x/new", "new");
  fs::create_directory(out);
  ASSERT_TRUE(EnsureReplaceableOutput(out));
  tmp.WriteFile("out/late", "late");  // another process, after the check
  ASSERT_TRUE(CommitStaging(staging, out));
  EXPECT_EQ(*ReadFile(out / "new"), "new");
  std::set<std::string> names = Names(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  names.erase("out");
  const fs::path aside = tmp.path() / *names.begin();
  EXPECT_TRUE(aside.filename().string().starts_with(".tolvenar-empty-output-"));
  EXPECT_EQ(*ReadFile(aside / "late"), "late");
}

}  // namespace
}  // namespace tv::envelope
