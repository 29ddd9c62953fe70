// Writes the seed corpora of the fuzz targets into <dir>/<target>/: inputs
// made by the writers the project and its tests use (the TENV and TWM1 test
// sealers, the frame and record writers, the key-cache and state writers),
// and the answers the platform's fakes give. The samples of the object
// store's answers are committed in fuzz/seeds/s3_xml/ (beside one written
// here as the store writes an answer with nothing in it).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "collectionsync/confined.h"
#include "core/encoding.h"
#include "core/json.h"
#include "envelope/signing_key_cache.h"
#include "envelope/tenv_header.h"
#include "ipc/agent_requests.h"
#include "ipc/frame.h"
#include "ipc/messages.h"
#include "support/tenv_sealer.h"
#include "support/twm_sealer.h"

namespace fs = std::filesystem;
using tv::testing::TenvSealer;
using tv::testing::TwmSealer;

namespace {

// Set by main before any writer runs; Write and KeyCaches build their paths on it.
fs::path root;

// Replaces a seed of the same name. `data` may hold NUL bytes, as the string's own length decides
// how much is written.
void Write(const std::string& target, const std::string& name, const std::string& data) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << data;
}

// Moves the string out of a good result; a failure prints its message and ends the process with
// status 1.
std::string Must(tv::Result<std::string> r) {
  if (!r) {
    std::fprintf(stderr, "make_seeds: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

bool Envelopes() {
  TenvSealer sealer;
  std::string manifest, plaintext;
  // Both hooks only copy what they are given. They must be set before Seal, the call that fills
  // `manifest` and `plaintext`.
  sealer.edit_manifest_bytes = [&](std::string& m) { manifest = m; };
  sealer.edit_plaintext = [&](std::string& p) { plaintext = p; };
  const std::string file = sealer.Seal();
  tv::envelope::MemoryReader in(file);
  auto parsed = tv::envelope::Parse(in);
  if (!parsed) return false;
  Write("tenv_header", "sealed.tenv", file);
  // The cut counts 10 bytes on top of the header's own length, which only a successful Parse can
  // tell.
  Write("tenv_header", "head_only.tenv", file.substr(0, 10 + parsed->header_bytes.size()));
  Write("json", "header.json", parsed->header_bytes);
  Write("json", "manifest.json", manifest);
  // In a raw literal the backslashes reach the decoder as JSON escapes, among them a surrogate
  // pair that stands for one character.
  Write("json", "nested.json", R"({"a":[1,-0,"\u00e9\ud83d\ude00",{"b":null,"c":true}],"d":1.5e3})");
  Write("tar", "payload.tar", plaintext);
  // A 150-byte name overflows tar's 100-byte name field, so one member carries it in a pax record
  // and the next as a GNU long name. The pax size of 1 agrees with the one byte of data.
  tv::testing::TarMember pax{.name = std::string(150, 'p'), .data = "x", .pax = {{"size", "1"}}};
  tv::testing::TarMember gnu{.name = std::string(150, 'g'), .data = "y", .gnu_long_name = true};
  tv::testing::TarMember link{.name = "l", .type = '2', .linkname = "../x"};
  Write("tar", "long_names.tar", tv::testing::BuildTar({pax, gnu, link}));
  return true;
}

// twm_fuzzer: a leading even byte for a record, odd for the makings of one.
void Watermarks() {
  TwmSealer tar_record;
  // The lead byte is built by count, because a literal "\0" turned into a string would come out
  // empty.
  Write("twm", "tar_record", std::string(1, '\0') + tar_record.Seal());
  TwmSealer raw;
  raw.payload_kind = "raw";
  raw.payload = "raw payload, in three chunks of ten bytes";
  // The payload has 41 bytes, so chunks of 10 make four full ones and leave one byte over.
  raw.chunk_size = 10;
  Write("twm", "raw_record", std::string(1, '\0') + raw.Seal());
  const std::string meta = TwmSealer().meta;
  // `edit` is appended as a char, so '\0' still takes up its byte. The length of `meta` goes into
  // a single byte, which has room for 255 at most.
  auto makings = [&](char edit) {
    return std::string("\x01\x0a") + edit + "\x01\x05" + static_cast<char>(meta.size()) + meta +
           "payload of the record";
  };
  Write("twm", "sealed_unchanged", makings('\0'));
  Write("twm", "sealed_bit_flipped", makings('\x01'));
  Write("twm", "sealed_frame_dropped", makings('\x03'));
}

// The frame header carries the payload's length, known only once the envelope is appended, so
// EndFrame comes last and gets the start that BeginFrame returned.
std::string Framed(const tv::ipc::Envelope& env) {
  std::string buf;
  const size_t start = tv::ipc::BeginFrame(buf, tv::ipc::kFrameTypeMessage);
  buf += Must(tv::ipc::EncodeEnvelope(env));
  if (!tv::ipc::EndFrame(buf, start)) std::exit(1);
  return buf;
}

// Encodes the payload and parses it back into the Raw value that the envelope takes. The id and
// the number are fixed, so equal payloads give equal envelopes on each run.
template <class T>
tv::ipc::Envelope Request(std::string type, const T& payload) {
  auto raw = tv::json::Raw::Parse(Must(tv::json::Encode(payload)));
  if (!raw) std::exit(1);
  return tv::ipc::Envelope{"0b7d4f2e-8a1c-4e3b-9f6d-2c5a7e8b1d3f", std::move(type), 1765000000000, *raw};
}

void Frames() {
  tv::ipc::TransferStartPayload start;
  start.transfer_id = "t-1";
  start.direction = "upload";
  start.endpoint = "http://127.0.0.1:9000";
  start.bucket = "bucket";
  start.prefix = "in/";
  start.backend = "s3";
  start.credentials = {"AKIA", "secret", "token"};
  start.files = {{"/home/u/a.csv", 12, "a.csv"}, {"/home/u/b.bin", 0, ""}};
  const std::string start_frame = Framed(Request("transfer.start", start));
  Write("ipc", "transfer_start", start_frame);
  tv::ipc::AgentFolderGrantCreatePayload grant;
  grant.endpoint_id = "e-1";
  grant.path = "/srv/data";
  Write("ipc", "two_frames",
        Framed(Request("agent.folder_grants.create", grant)) +
            Framed(Request("transfer.resume", tv::ipc::TransferResumePayload{"t-1", {}})));
  tv::ipc::Envelope ping{"1", "daemon.ping", 0, {}};
  // Half of start_frame keeps a whole header but not all the payload it declares, so the reader
  // gets through the ping and then meets an unexpected EOF.
  Write("ipc", "ping_then_cut", Framed(ping) + start_frame.substr(0, start_frame.size() / 2));
}

// event_stream_fuzzer: a leading byte for the line limit and the cuts.
void Streams() {
  // 0x40 is 64 and gives a line limit of 65. It has a literal of its own because the 'e' of
  // "event" would otherwise be read as one more hex digit.
  Write("event_stream", "chat_answer",
        "\x40"
        "event: meta\ndata: {\"thread_id\":\"th\",\"message_id\":\"m1\"}\n\n"
        "event: tool_call\ndata: {\"name\":\"search\",\"ok\":true,\"result_count\":3,\"elapsed_ms\":12}\n\n"
        "event: chunk\ndata: Hel\r\n\r\nevent: chunk\ndata: lo\ndata: world\n\nevent: done\ndata: {}\n\n");
  // 0x10 gives a limit of 17, so the last data line is over-long for the splitter; the chat
  // decoder is not given that limit.
  Write("event_stream", "chat_error",
        "\x10"
        "event: chunk\ndata: a\n\nevent: error\ndata: "
        "{\"reason\":\"quota\",\"detail\":\"too many\"}\n\n");
  // Has a comment line, and field names that differ from "data" by case or a leading space. The
  // last event lacks its closing blank line, so it is still open when the stream ends.
  Write("event_stream", "summary_answer",
        "\xff"
        ": hello\nid: 7\nretry: 10\nevent: chunk\ndata: A\n\n"
        "event: meta\ndata: {\"n\":1}\n\nevent: chunk\nData: no\n data: no\n"
        "data: B\n\nevent: done\ndata: {}");
}

// collectionsync_fuzzer: a leading even byte for a manifest page, odd for the state file.
void Collections() {
  tv::api::CacheManifestPage page;
  tv::api::CacheManifestEntry e;
  e.entry_id = "en-1";
  e.asset_id = "a1b2c3d4-e5f6-4789-8abc-def012345678";
  e.content_id = "c-1";
  e.file_key = "k/data.csv";
  e.filename = "data.csv";
  e.relative_path = "raw/2026/data.csv";
  e.size_bytes = 42;
  e.checksum = tv::api::ManifestChecksum{"sha256", std::string(64, 'a')};
  e.source = "asset";
  e.fetch_handle = "h-1";
  e.updated_at = tv::Time::FromUnix(1765000000, 5000, 3600);
  page.results = {e};
  e.relative_path = "notes.txt";
  e.checksum.reset();
  e.external = true;
  page.results.push_back(e);
  page.next_cursor = "cur-2";
  page.has_more = true;
  page.snapshot_at = tv::Time::FromUnix(1765000000);
  page.total_files = 2;
  page.total_bytes = 84;
  Write("collectionsync", "page", "\x00" + Must(tv::json::Encode(page)));
  // The explicit length, one NUL and 33 bytes of JSON, keeps the string from ending at the NUL; it
  // must change with the text.
  Write("collectionsync", "empty_page", std::string("\x00{\"results\":[],\"next_cursor\":null}", 34));

  tv::collectionsync::StateFile state;
  // The same id that the fuzzer passes to loadState.
  state.collection_id = "7f3c9a52-1d4e-4b8a-9c2f-5e6d7a8b9c0d";
  // Path and checksum are spelled out because `e` by now describes notes.txt and has no checksum.
  state.entries["en-1"] = {"en-1",
                           e.asset_id,
                           "c-1",
                           "k/data.csv",
                           "raw/2026/data.csv",
                           42,
                           tv::api::ManifestChecksum{"sha256", std::string(64, 'a')},
                           "2026-12-01T10:00:00Z"};
  Write("collectionsync", "state", "\x01" + Must(tv::json::Encode(state, 2)));
}

// credentials_fuzzer: a leading even byte for the secret store, odd for the file.
void Credentials() {
  tv::auth::Credentials c{"access",
                          "refresh",
                          "Bearer",
                          tv::Time::FromUnix(1765000000, 0, 7200),
                          "u@example.org",
                          "https://platform.example",
                          "cli"};
  const std::string text = Must(tv::auth::EncodeCredentials(c));
  Write("credentials", "keyring", "\x00" + text);
  Write("credentials", "file", "\x01" + text);
  // An expiry in year 1 lies within the years 0 to 9999, so the fuzzer insists that this record
  // encodes.
  Write("credentials", "minimal_file",
        "\x01{\"access_token\":\"a\",\"token_type\":\"Bearer\",\"expires_at\":\"0001-01-01T00:00:00Z\"}");
}

void KeyCaches() {
  tv::envelope::KeyCache cache;
  cache.fetched_at = tv::Time::FromUnix(1765000000, 123456789);
  cache.server_url = "https://platform.example";
  // The empty key texts are filled in below; both entries share one public key and differ in id
  // and status.
  cache.keys = {{7, "Ed25519", "", "active"}, {8, "Ed25519", "", "retired"}};
  const tv::testing::TestSigningKey signer;
  const auto& pk = signer.public_key();
  const std::string b64 = tv::Base64Encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  cache.keys[0].public_key_b64 = b64;
  cache.keys[1].public_key_b64 = b64;
  cache.keys[1].key_id = 8;
  const fs::path path = root / "signing_key_cache" / "cache.json";
  if (!tv::envelope::writeKeyCache(path, cache)) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  root = argv[1];
  if (!Envelopes()) return 1;
  Watermarks();
  Frames();
  Streams();
  Collections();
  Credentials();
  KeyCaches();
  // The character '1' is byte 49, and 49 % 3 = 1 picks the fuzzer's ListParts reader.
  Write("s3_xml", "empty_answer", "1<?xml version=\"1.0\"?>\n<ListPartsResult/>");
  return 0;
}
