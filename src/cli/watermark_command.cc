/*
 * Inspects, verifies and recovers signed watermark containers. executeWatermarkCommand picks the
 * subcommand by its first word; info, verify and recover each resolve the flags, path and signing
 * keys first, then read the file within a size limit and pass its bytes to the watermark
 * functions. Failures travel up as a Status, which runWatermarkCommand turns into the exit status.
 * The key source and both output streams are parameters, so the same code can run with other keys
 * and streams.
 */
#include "cli/watermark_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "api/envelope_keys.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "envelope/byte_reader.h"
#include "envelope/header_checks.h"
#include "envelope/indented_json.h"
#include "envelope/signing_key_cache.h"
#include "watermark/twm_container.h"
#include "watermark/twm_recover.h"

namespace tv::cli {

namespace {

namespace fs = std::filesystem;
using envelope::JsonValue;
using envelope::SigningKeyRegistry;

// Bounds the key lookup only; reading and checking the file run outside it.
constexpr auto kKeyDeadline = std::chrono::seconds(30);

void Print(FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// The flags of every subcommand; `output` only for recover.
struct WatermarkFlags {
  std::string server;
  std::string key_cache;
  std::string output;
};

// The option -o is defined for recover alone, so the other two subcommands do not know it.
void DefineFlags(FlagSet& flags, WatermarkFlags* f, bool recover) {
  flags.String(&f->server, "server", EnvOrDefault("TOLVENAR_SERVER", kDefaultServerURL),
               "Backend base URL used to refresh signing keys");
  flags.String(&f->key_cache, "key-cache", envelope::DefaultKeyCachePath().string(), "Signing-key cache path");
  if (recover) flags.String(&f->output, "o", ".", "Output directory for recovered files");
}

// The shared front of the three subcommands: flags, file, then the keys
// (before the file is read, so a key failure is reported for any file).
struct KeysAndFile {
  SigningKeyRegistry keys;
  std::string path;
  std::string server;
  // Stays empty for info and verify, which define no -o flag.
  std::string output;
};

Result<KeysAndFile> WatermarkKeysAndFile(const Context& ctx, std::string_view name,
                                         const std::vector<std::string>& args, FILE* err,
                                         const SigningKeySource& source) {
  FlagSet flags(std::string(name), ErrorHandling::kContinue);
  flags.SetOutput(err);
  WatermarkFlags f;
  // The name doubles as a switch: it must equal the text ExecuteWatermarkRecover passes, or -o
  // would be undefined and the output directory empty.
  DefineFlags(flags, &f, name == "watermark recover");
  TV_ASSIGN_OR_RETURN(std::string path, parseWatermarkFileFlags(flags, args));
  // The resolved URL replaces the flag's value, so that the key lookup and a later
  // hintWrongKeyring speak of the same server.
  f.server = ChooseServerURL({f.server});
  auto [child, cancel] = Context::WithTimeout(ctx, kKeyDeadline);
  auto keys = source(child, f.server, f.key_cache);
  // Called before the result is tested, so the timeout is released on failure as well.
  cancel();
  if (!keys) return Fail(keys.error());
  return KeysAndFile{std::move(*keys), std::move(path), std::move(f.server), std::move(f.output)};
}

// Prints the header only once its signature has been verified. The payload is not recovered here,
// so success speaks for the header and not for the content; ExecuteWatermarkVerify covers both.
Status ExecuteWatermarkInfo(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err,
                            const SigningKeySource& source) {
  TV_ASSIGN_OR_RETURN(KeysAndFile kf, WatermarkKeysAndFile(ctx, "watermark info", args, err, source));
  TV_ASSIGN_OR_RETURN(std::string bytes, readWatermarkFile(kf.path));
  TV_ASSIGN_OR_RETURN(watermark::Container c, watermark::Parse(bytes));
  if (Status st = watermark::VerifySignature(c.header, kf.keys); !st) {
    hintWrongKeyring(bytes, kf.server, err);
    return st;
  }
  JsonValue shown{JsonValue::Object{}};
  // Find's result is dereferenced untested, so a name may be listed here only if every header that
  // Parse accepts has that member.
  for (const char* member : {"format_version", "record_id", "created_at", "issuer", "mark", "content", "signature"}) {
    shown.as_object()[member] = *c.header.Find(member);
  }
  // A constant, because a header that fails verification has already returned above.
  shown.as_object()["signature_valid"] = JsonValue(true);
  auto text = envelope::IndentedJSON(shown);
  if (!text) return Fail(Wrap(text.error(), "render watermark header"));
  Print(out, *text + "\n");
  return Ok();
}

// A record that is TWM1 version 1 as far as its first six bytes show.
bool LooksLikeTwm1(std::string_view bytes) {
  // The length test comes first and keeps the two index reads within bounds.
  return bytes.size() >= 6 && bytes.substr(0, 4) == "TWM1" && bytes[4] == 1 && bytes[5] == 0;
}

// Runs the full recovery and discards the payload, leaving a one-word verdict on standard output.
// A file that fails without looking like TWM1 version 1 gets no verdict, only the error.
Status ExecuteWatermarkVerify(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err,
                              const SigningKeySource& source) {
  TV_ASSIGN_OR_RETURN(KeysAndFile kf, WatermarkKeysAndFile(ctx, "watermark verify", args, err, source));
  TV_ASSIGN_OR_RETURN(std::string bytes, readWatermarkFile(kf.path));
  auto recovered = watermark::Recover(bytes, kf.keys);
  if (recovered) {
    Print(out, "OK\n");
    return Ok();
  }
  // Tested before the format, since a forged record also begins like a TWM1 file and would
  // otherwise be called TAMPERED.
  if (Is(recovered.error(), watermark::ErrForged())) {
    hintWrongKeyring(bytes, kf.server, err);
    Print(out, "FORGED\n");
  } else if (LooksLikeTwm1(bytes)) {
    Print(out, "TAMPERED\n");
  }
  // The error is returned even after a verdict was printed, so a script can rely on the exit
  // status alone.
  return Fail(recovered.error());
}

// Writes a raw payload as "<output>/<record file name>.payload", created
// exclusively with mode 0600; returns the path written.
Result<std::string> WriteRawPayload(const std::string& output, const std::string& record_path,
                                    std::string_view payload) {
  TV_RETURN_IF_ERROR(MakePrivateDir(output));
  // Only the last element of the record's path is used: "in/a.twm" with output "out" gives
  // "out/a.twm.payload". Normalising turns "./a.twm.payload" into "a.twm.payload".
  const std::string target =
      (fs::path(output) / (fs::path(record_path).filename().string() + ".payload")).lexically_normal().string();
  // O_EXCL makes the open fail when the name already exists, even as a symbolic link, so an
  // earlier recovery is not overwritten.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Make<PathError>("open", target, errno));
  Status written = Ok();
  // A write may take only part of the data; the view then moves on by that many bytes and the loop
  // goes on with the rest.
  while (!payload.empty() && written) {
    const ssize_t n = ::write(fd, payload.data(), payload.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = Fail(Error::Make<PathError>("write", target, errno));
    } else {
      payload.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closed before the write error is looked at, so the descriptor is released on both paths. An
  // earlier write error wins over one from close.
  const int closed = ::close(fd);
  if (!written) return Fail(written.error());
  // On Linux the descriptor is gone even when close is interrupted, so EINTR is not an error here
  // and close must not be repeated.
  if (closed != 0 && errno != EINTR) return Fail(Error::Make<PathError>("close", target, errno));
  return target;
}

Status ExecuteWatermarkRecover(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err,
                               const SigningKeySource& source) {
  TV_ASSIGN_OR_RETURN(KeysAndFile kf, WatermarkKeysAndFile(ctx, "watermark recover", args, err, source));
  TV_ASSIGN_OR_RETURN(std::string bytes, readWatermarkFile(kf.path));
  auto recovered = watermark::Recover(bytes, kf.keys);
  if (!recovered) {
    if (Is(recovered.error(), watermark::ErrForged())) hintWrongKeyring(bytes, kf.server, err);
    return Fail(Wrap(recovered.error(), "unrecoverable"));
  }
  // Gives back the container's memory before the payload is written out; everything below works
  // from recovered alone.
  bytes.clear();
  bytes.shrink_to_fit();
  std::string destination = kf.output;
  // A "tar" payload is unpacked into the output directory, which then stays the reported
  // destination. Any other kind is written as a single file, and destination becomes that file's
  // path.
  if (watermark::kTwmChecks.HeaderString(recovered->header, "content", "payload") == "tar") {
    TV_RETURN_IF_ERROR(watermark::ExtractTar(recovered->payload, kf.output));
  } else {
    TV_ASSIGN_OR_RETURN(destination, WriteRawPayload(kf.output, kf.path, recovered->payload));
  }
  // The payload is already on disk by now, so an error from here on does not mean that nothing was
  // written.
  auto meta = envelope::IndentedJSON(recovered->meta);
  if (!meta) return Fail(Wrap(meta.error(), "render recovered watermark metadata"));
  Print(out, fmt::format("recovered {} bytes to {}\n{}\n", recovered->payload.size(), destination, *meta));
  return Ok();
}

}  // namespace

SigningKeySource RegistrySigningKeys() {
  // The download is handed over as a callback, leaving it to ResolveSigningKeys whether to call
  // it. It captures ctx and server by reference, so it must not be kept beyond this call.
  return [](const Context& ctx, const std::string& server, const fs::path& cache) {
    return envelope::ResolveSigningKeys(cache, server, envelope::kKeyCacheMaxAge, Time::Now(),
                                        [&] { return api::FetchEnvelopeSigningKeys(ctx, server); });
  };
}

void watermarkUsage(FILE* out) {
  std::fputs("Usage: tolvenar watermark <subcommand> [flags]\n\nSubcommands:\n", out);
  printCommandTable(out, findTopLevelCommand("watermark")->sub);
  std::fputs(
      "\nRecovery is keyless: any modification makes the record unrecoverable.\n"
      "Run 'tolvenar watermark <subcommand> --help' for details.\n",
      out);
}

// Takes the file before or after the flags. In "a.twm --server U" the first word is set aside and
// the rest parsed; in "--server U a.twm" everything is parsed and the one word left over is the
// file. An empty first argument counts as a file name.
Result<std::string> parseWatermarkFileFlags(FlagSet& flags, const std::vector<std::string>& args) {
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    TV_RETURN_IF_ERROR(flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())));
    if (flags.NArg() > 0) return Fail("only one watermark file may be provided");
    return args[0];
  }
  TV_RETURN_IF_ERROR(flags.Parse(args));
  if (flags.NArg() != 1) return Fail("exactly one .twm file is required");
  return flags.Args()[0];
}

Result<std::string> readWatermarkFile(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(Error::Make<PathError>("open", path.string(), errno), "open watermark"));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("watermark path {} is not a regular file", Quote(path.string())));
  // Should the path be swapped for a FIFO meanwhile, the open does not wait
  // for a writer; the status of the opened file decides.
  auto file = envelope::FileReader::OpenRegular(path, /*follow_links=*/true, &st);
  if (!file) {
    if (Is(file.error(), envelope::ErrNotRegularFile())) {
      return Fail(Errorf("watermark path {} is not a regular file", Quote(path.string())));
    }
    return Fail(Wrap(file.error(), "open watermark"));
  }
  if (st.st_size > kWatermarkReaderLimit) {
    return Fail(
        Errorf("watermark file is {} bytes, above the {}-byte reader limit", st.st_size, kWatermarkReaderLimit));
  }
  const int fd = file->fd();
  std::string bytes;
  // The spare byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // the first read can fill 100 and the next returns 0 without the buffer growing.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // Up to one byte beyond the limit tells a file that grew.
  while (got < static_cast<size_t>(kWatermarkReaderLimit) + 1) {
    // Reached when the file has grown since its size was taken: a full 101-byte buffer becomes 101
    // * 2 + 4096 = 4298 bytes, capped at one above the limit. The loop condition keeps got below
    // that cap, so there is always room and a read of 0 can only mean the end.
    if (got == bytes.size()) bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, kWatermarkReaderLimit + 1));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(Error::Make<PathError>("read", path.string(), errno), "open watermark"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kWatermarkReaderLimit)) {
    return Fail(Errorf("watermark file exceeds the {}-byte reader limit", kWatermarkReaderLimit));
  }
  // Trims the unused tail, which would otherwise be parsed as part of the container.
  bytes.resize(got);
  return bytes;
}

// Called once a signature check has failed, to tell a wrong key server from a forgery. The issuer
// URL comes from that unverified header, so the note says only what the container declares. It
// prints nothing when the bytes do not parse, no string base_url is present, or the URL names the
// server already used.
void hintWrongKeyring(std::string_view bytes, std::string_view server, FILE* err) {
  auto c = watermark::Parse(bytes);
  if (!c) return;
  const JsonValue* issuer = c->header.Find("issuer");
  const JsonValue* base = issuer == nullptr ? nullptr : issuer->Find("base_url");
  if (base == nullptr || !base->is_string() || envelope::SameServerURL(base->as_string(), server)) return;
  const std::string& url = base->as_string();
  Print(err, fmt::format("note: this container declares issuer {} but signing keys were resolved for {}. If {} is "
                         "the issuing Console, re-run with --server {} before treating this as a forgery.\n",
                         Quote(url), Quote(server), url, url));
}

// A missing or unknown subcommand prints the usage to err and fails, while a help request prints
// it to out and succeeds.
Status executeWatermarkCommand(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err,
                               const SigningKeySource& keys) {
  if (args.empty()) {
    watermarkUsage(err);
    return Fail("watermark subcommand is required");
  }
  const std::string& word = args[0];
  if (isHelpArg(word)) {
    watermarkUsage(out);
    return Ok();
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status st = Ok();
  if (word == "info") {
    st = ExecuteWatermarkInfo(ctx, rest, out, err, keys);
  } else if (word == "verify") {
    st = ExecuteWatermarkVerify(ctx, rest, out, err, keys);
  } else if (word == "recover") {
    st = ExecuteWatermarkRecover(ctx, rest, out, err, keys);
  } else if (word == "commands") {
    st = executeGroupCommands("watermark", rest, out);
  } else {
    watermarkUsage(err);
    return Fail(Errorf("unknown watermark subcommand {}", Quote(word)));
  }
  // A subcommand's help request comes back from the flag parser as the error ErrHelp. It is turned
  // into the result of usageShown here, so that it is not reported as a failure of the command.
  if (!st && st.error() == ErrHelp()) return usageShown(err);
  return st;
}

int runWatermarkCommand(const std::vector<std::string>& args) {
  Status st = executeWatermarkCommand(Context::Background(), args, stdout, stderr, RegistrySigningKeys());
  // Flushed before the error is reported, so a buffered verdict such as FORGED comes ahead of the
  // message when both streams go to one place.
  std::fflush(stdout);
  return st ? 0 : failWith(st.error());
}

}  // namespace tv::cli
