/*
 * Inspects, verifies or extracts one envelope file, each subcommand being a chain of steps that
 * returns at its first error. They share an order: parse the flags, settle the server URL, resolve
 * the signing keys, open the file, inspect it with those keys, and match the header's issuer with
 * the server; header values are printed or used only after that. Extraction loads credentials
 * before it looks up keys, and ends with a key release and the writing of files, both tied to the
 * digest of the inspected header. Errors travel up as Status values to the group dispatch, which
 * turns a help request into success, and then to the front-end, which picks the exit status.
 */
#include "cli/envelope_command.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/envelope_keys.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/print.h"
#include "core/env.h"
#include "core/flags.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "envelope/byte_reader.h"
#include "envelope/indented_json.h"
#include "envelope/key_material.h"
#include "envelope/signing_key_cache.h"
#include "envelope/tenv_body.h"
#include "envelope/tenv_extract.h"
#include "envelope/tenv_header.h"

namespace tv::cli {
namespace {

namespace env = tv::envelope;

// Bounds the signing-key resolution and the key release separately: each gets its own 30 seconds,
// and the extraction of the files runs under neither.
constexpr auto kCallDeadline = std::chrono::seconds(30);

void envelopeUsage(FILE* w) {
  std::fputs("Usage: tolvenar envelope <subcommand> [flags]\n\nSubcommands:\n", w);
  // The subcommand lines come from the top-level command table, which must therefore keep an entry
  // named "envelope".
  printCommandTable(w, findTopLevelCommand("envelope")->sub);
  std::fputs("\nRun 'tolvenar envelope <subcommand> --help' for details.\n", w);
}

// TOLVENAR_SERVER when set and not empty, else the built-in URL.
std::string EnvServer() { return EnvOrDefault("TOLVENAR_SERVER", kDefaultServerURL); }

// A subcommand's flag set: errors are returned, messages go to `err`.
struct EnvelopeFlags {
  EnvelopeFlags(std::string name, FILE* err) : set(std::move(name), ErrorHandling::kContinue) { set.SetOutput(err); }
  // Flag definitions hand this set pointers to the strings below, so the object must stay in place
  // until parsing is done.
  FlagSet set;
  std::string server;
  std::string key_cache;
  std::string output;
};

// Registers the flags that info, verify and extract share. The environment is read here, as the
// default of --server, so an explicit flag wins over TOLVENAR_SERVER, and that over the built-in
// URL.
void DefineCommonFlags(EnvelopeFlags& f, std::string_view server_usage) {
  f.set.String(&f.server, "server", EnvServer(), std::string(server_usage));
  f.set.String(&f.key_cache, "key-cache", env::DefaultKeyCachePath().string(), "Signing-key cache path");
}

// The one envelope file, standing before or after the flags.
Result<std::string> parseEnvelopeFileFlags(FlagSet& flags, const std::vector<std::string>& args) {
  // A first word without a leading '-' (an empty one too) is the file, and only flags may follow:
  // "a.tenv --server URL" is parsed from --server on.
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    TV_RETURN_IF_ERROR(flags.Parse({args.begin() + 1, args.end()}));
    if (flags.NArg() != 0) return Fail(Error("only one envelope file may be provided"));
    return args[0];
  }
  // With flags first, the file is the one word the parser leaves over: "--server URL a.tenv" gives
  // a.tenv, while no leftover word or two of them fail.
  TV_RETURN_IF_ERROR(flags.Parse(args));
  if (flags.NArg() != 1) return Fail(Error("exactly one envelope file is required"));
  return flags.Args()[0];
}

// The registry for `server`, the resolution bounded by one deadline.
Result<env::SigningKeyRegistry> signingKeys(const Context& ctx, const std::string& server,
                                            const std::string& cache_path) {
  // The fetch callback holds `child` and `server` by reference, so it must not outlive this call.
  // The child context is cancelled before the result is returned, on success and failure alike.
  auto [child, cancel] = Context::WithTimeout(ctx, kCallDeadline);
  auto registry = env::ResolveSigningKeys(cache_path, server, env::kKeyCacheMaxAge, Time::Now(),
                                          [&] { return api::FetchEnvelopeSigningKeys(child, server); });
  cancel();
  return registry;
}

Result<env::FileReader> OpenEnvelope(const std::string& path) {
  auto file = env::FileReader::Open(path);
  if (!file) return Fail(Wrap(file.error(), "open envelope"));
  return file;
}

Status executeEnvelopeInfo(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err) {
  EnvelopeFlags f("envelope info", err);
  DefineCommonFlags(f, "Backend base URL used to refresh signing keys");
  TV_ASSIGN_OR_RETURN(std::string path, parseEnvelopeFileFlags(f.set, args));
  // Settled once, before the key lookup, because the issuer check below must use the same URL that
  // the keys were resolved for.
  f.server = ChooseServerURL({f.server});
  TV_ASSIGN_OR_RETURN(env::SigningKeyRegistry keys, signingKeys(ctx, f.server, f.key_cache));
  TV_ASSIGN_OR_RETURN(env::FileReader file, OpenEnvelope(path));
  TV_ASSIGN_OR_RETURN(env::Inspection seen, env::Inspect(file, keys, /*walk=*/false));
  TV_RETURN_IF_ERROR(env::ValidateIssuer(seen.parsed.header, f.server));
  env::JsonValue::Object shown;
  // A member that the header lacks is left out, not shown as null. A new header member stays out
  // of the output until it is named here.
  for (const char* member :
       {"format_version", "envelope_id", "created_at", "issuer", "downloader", "origin", "content", "signature"}) {
    if (const env::JsonValue* v = seen.parsed.header.Find(member)) shown.emplace(member, *v);
  }
  // A constant, because a failed inspection or issuer check has already returned an error; no path
  // prints false.
  shown.emplace("signature_valid", env::JsonValue(true));
  auto text = env::IndentedJSON(env::JsonValue(std::move(shown)));
  if (!text) return Fail(Wrap(text.error(), "render signed audit header"));
  text->push_back('\n');
  std::fwrite(text->data(), 1, text->size(), out);
  return Ok();
}

// Takes the same steps as info, but with the walk on, so Inspect also goes through the frames and
// supplies the counts reported below.
Status executeEnvelopeVerify(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err) {
  EnvelopeFlags f("envelope verify", err);
  DefineCommonFlags(f, "Backend base URL used to refresh signing keys");
  TV_ASSIGN_OR_RETURN(std::string path, parseEnvelopeFileFlags(f.set, args));
  f.server = ChooseServerURL({f.server});
  TV_ASSIGN_OR_RETURN(env::SigningKeyRegistry keys, signingKeys(ctx, f.server, f.key_cache));
  TV_ASSIGN_OR_RETURN(env::FileReader file, OpenEnvelope(path));
  TV_ASSIGN_OR_RETURN(env::Inspection seen, env::Inspect(file, keys, /*walk=*/true));
  TV_RETURN_IF_ERROR(env::ValidateIssuer(seen.parsed.header, f.server));
  // Read before the first output, so a header that does not yield these fields gives an error and
  // no "Verified" line.
  TV_ASSIGN_OR_RETURN(env::HeaderFields fields, env::HeaderMetadata(seen.parsed.header));
  printTo(out, "Verified TENV v1 envelope {} (signing key {}, {} chunks, {} plaintext bytes).\n", fields.envelope_id,
          fields.key_id, seen.counts.frames, seen.counts.plaintext_bytes);
  std::fputs(
      "Header signature and frame structure are valid; content authentication requires 'envelope extract' and "
      "its audited key release.\n",
      out);
  return Ok();
}

// The directory beside the file named after it without its extension;
// "envelope-extracted" when nothing is left of the name.
std::string DefaultOutputDir(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  // Only the last extension goes: "/data/a.tar.tenv" gives "/data/a.tar". The name ".tenv" leaves
  // nothing and ".." leaves ".", so both take the fallback name.
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  if (base.empty() || base == ".") base = "envelope-extracted";
  if (slash == std::string::npos) return base;
  std::string dir = file.substr(0, slash);
  // For "/x.tenv" the part before the slash is empty; without the root put back, the result would
  // be the relative "x".
  if (dir.empty()) dir = "/";
  return (std::filesystem::path(dir) / base).lexically_normal().string();
}

Status executeEnvelopeExtract(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err) {
  EnvelopeFlags f("envelope extract", err);
  DefineCommonFlags(f, "Backend base URL for key release");
  f.set.String(&f.output, "output", "", "New or empty directory for extracted files");
  f.set.String(&f.output, "o", "", "New or empty directory for extracted files (shorthand)");
  TV_ASSIGN_OR_RETURN(std::string path, parseEnvelopeFileFlags(f.set, args));

  auto creds = auth::LoadAndRefreshCredentials(ctx);
  if (!creds) {
    return Fail(WithCause(fmt::format("not logged in: {} (run 'tolvenar auth login')", creds.error().Message()),
                          creds.error()));
  }
  // f.server counts only when the flag was given: its default already holds the environment's or
  // the built-in URL, and the latter would otherwise stand ahead of the server stored at login.
  const std::string server =
      ChooseServerURL({f.set.IsSet("server") ? f.server : "", EnvOrDefault("TOLVENAR_SERVER", ""), creds->server_url});
  // Must come before the key release, which sends the access token. TOLVENAR_SERVER can lead to
  // this refusal as well as the flag.
  if (!creds->server_url.empty() && !env::SameServerURL(creds->server_url, server)) {
    return Fail(Error("refusing to send stored credentials to a different --server; log in to that server first"));
  }

  TV_ASSIGN_OR_RETURN(env::SigningKeyRegistry keys, signingKeys(ctx, server, f.key_cache));
  TV_ASSIGN_OR_RETURN(env::FileReader file, OpenEnvelope(path));
  TV_ASSIGN_OR_RETURN(env::Inspection seen, env::Inspect(file, keys, /*walk=*/false));
  TV_RETURN_IF_ERROR(env::ValidateIssuer(seen.parsed.header, server));
  TV_ASSIGN_OR_RETURN(env::HeaderFields fields, env::HeaderMetadata(seen.parsed.header));
  // Goes out with the key request and again into ExtractBound, which reads the file anew, so that
  // the release and the extraction both refer to the header checked above.
  const std::string digest = seen.parsed.header_sha256;

  auto [child, cancel] = Context::WithTimeout(ctx, kCallDeadline);
  auto material = api::ReleaseEnvelopeKey(child, server, creds->access_token, fields.envelope_id, digest, "extract",
                                          "cli", api::kEnvelopeClientVersion);
  cancel();
  if (!material) return Fail(material.error());
  // The Base64 text of the key is wiped on every way out, the decoded key
  // (SecureBytes) when it goes away.
  env::KeyMaterialWiper wipe_material(*material);
  auto key = env::CheckKeyMaterial(*material, fields);
  if (!key) {
    // Each fault returns from its case. A new MaterialFault needs a returning case too, since the
    // code after the switch relies on `key` holding a value.
    switch (key.error()) {
      case env::MaterialFault::kKey:
        return Fail(Error("key service returned an invalid AES-256-GCM key"));
      case env::MaterialFault::kNoncePrefix:
        return Fail(Error("key service returned an invalid nonce prefix"));
      case env::MaterialFault::kNonceLength:
      case env::MaterialFault::kMismatch:
        return Fail(Error("key service response does not match the signed TENV header"));
    }
  }
  std::string output = f.output.empty() ? DefaultOutputDir(path) : f.output;
  // Inspect has already read from this reader, and the extraction has to begin at the start of the
  // file.
  if (auto st = file.Rewind(); !st) return Fail(Wrap(st.error(), "rewind envelope"));
  TV_RETURN_IF_ERROR(env::ExtractBound(file, keys, key->span(), output, digest));
  printTo(out, "Extracted authenticated envelope {} to {}\n", fields.envelope_id, output);
  return Ok();
}

}  // namespace

Status executeEnvelopeCommand(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.empty()) {
    envelopeUsage(err);
    return Fail(Error("envelope subcommand is required"));
  }
  const std::string& word = args[0];
  if (isHelpArg(word)) {
    envelopeUsage(out);
    return Ok();
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Status st;
  if (word == "info") {
    st = executeEnvelopeInfo(ctx, rest, out, err);
  } else if (word == "verify") {
    st = executeEnvelopeVerify(ctx, rest, out, err);
  } else if (word == "extract") {
    st = executeEnvelopeExtract(ctx, rest, out, err);
  } else if (word == "commands") {
    st = executeGroupCommands("envelope", rest, out);
  } else {
    envelopeUsage(err);
    return Fail(Errorf("unknown envelope subcommand {}", Quote(word)));
  }
  // A help flag comes back from the subcommand's parser as the error ErrHelp. It is caught here,
  // or the front-end would report it as a failure.
  if (!st && Is(st.error(), ErrHelp())) return usageShown(err);
  return st;
}

int runEnvelopeCommand(const std::vector<std::string>& args) {
  Status st = executeEnvelopeCommand(Context::Background(), args, stdout, stderr);
  // Flushed before a failure is reported, so that output already written comes ahead of the error
  // line when both streams share a terminal.
  std::fflush(stdout);
  return st ? 0 : failWith(st.error());
}

}  // namespace tv::cli
