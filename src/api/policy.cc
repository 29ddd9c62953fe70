/*
 * Recognises two kinds of 403 refusal, unaccepted terms and a feature not enabled for the
 * organization, and turns them into errors that tell the user what to do. gateOr tries the terms
 * gate, then the feature gate, and otherwise returns the caller's own error. Each gate attaches a
 * shared sentinel as cause, which PolicyRefusalCode later finds to choose the error code, so the
 * message wording can change without affecting that code.
 */
#include "api/policy.h"

#include <cstdint>
#include <vector>

#include "core/codes.h"
#include "core/json.h"
#include "core/text.h"

namespace tv::api {

namespace {

struct PendingTerms {
  std::string kind;
  int64_t version = 0;
  std::string title;
};
TV_JSON_RECORD(PendingTerms, TV_FIELD(kind), TV_FIELD(version), TV_FIELD(title));

struct TermsRefusal {
  std::string code;
  std::vector<PendingTerms> pending;
};
TV_JSON_RECORD(TermsRefusal, TV_FIELD(code), TV_FIELD(pending));

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Matched as an exact prefix, case and full stop included; text after it is allowed and is shown
// to the user.
constexpr std::string_view kFeatureSentence = "This feature is not enabled for your organization.";

// Removes space, \t, \n, \r, \v and \f at both ends (these six only).
std::string_view gateTrim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // Cannot fail, since a non-blank character was found above. For " ab " b is 1 and e is 2, giving
  // length 2.
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// The member `name` of `obj` when it is a JSON string, else "".
std::string gateStringField(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  // A null or numeric member counts as absent, so the caller moves on to its next candidate.
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// One instance for the whole process, created on first use; the gate and PolicyRefusalCode must
// refer to this same error.
const Error& ErrTermsAcceptanceRequired() {
  static const Error e("terms acceptance required");
  return e;
}

const Error& ErrOrganizationFeatureRequired() {
  static const Error e("organization feature required");
  return e;
}

std::string termsURL(std::string_view server_url) {
  std::string_view s = TrimSpace(server_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The result is placed after "Open " in the message, so a blank or all-slash URL becomes a
  // phrase that still reads well. Otherwise exactly one slash ends it: "host//" gives "host/".
  if (s.empty()) return "the Tolvenar console";
  return std::string(s) + "/";
}

std::optional<Error> TermsGateError(std::string_view server_url, int status, std::string_view body) {
  if (status != 403 || body.empty()) return std::nullopt;
  // A body that begins with a byte-order mark is not JSON to the platform's
  // contract (the JSON reader would skip it).
  if (body.starts_with(kBOM)) return std::nullopt;
  auto refusal = json::Decode<TermsRefusal>(body);
  // A body that does not decode is simply no match, which leaves it to the feature gate and the
  // fallback.
  if (!refusal || refusal->code != "terms_acceptance_required") return std::nullopt;
  std::vector<std::string> items;
  for (const PendingTerms& p : refusal->pending) {
    // A title "Terms" at version 3 and an untitled kind "privacy" at version 2 are listed as
    // "Terms (v3) and privacy (v2)".
    items.push_back(fmt::format("{} (v{})", p.title.empty() ? p.kind : p.title, p.version));
  }
  std::string list = items.empty() ? "the current policies" : Join(items, " and ");
  const Error& sentinel = ErrTermsAcceptanceRequired();
  return WithCause(fmt::format("{}: you must accept {} before using the API.\nOpen {} and accept when prompted, "
                               "then re-run this command.\n(Acceptance happens in the browser so the documents "
                               "are shown in full; the CLI cannot accept on your behalf.)",
                               sentinel.Message(), list, termsURL(server_url)),
                   sentinel);
}

std::optional<Error> FeatureGateError(int status, std::string_view body) {
  if (status != 403 || body.empty()) return std::nullopt;
  // Unlike the terms gate, this one drops a leading mark and goes on parsing.
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string text;
  for (const char* name : {"detail", "error", "reason"}) {
    std::string field = gateStringField(*parsed, name);
    // Copied into `text` because the trimmed view points into `field`, which ends with each pass.
    // The first non-blank member decides: a detail of "Forbidden" hides a matching sentence in
    // "error".
    text = std::string(gateTrim(field));
    if (!text.empty()) break;
  }
  if (!text.starts_with(kFeatureSentence)) return std::nullopt;
  const Error& sentinel = ErrOrganizationFeatureRequired();
  return WithCause(fmt::format("{}: {}\n{}", sentinel.Message(), text,
                               "An administrator enables this for your organization in the Tolvenar console; "
                               "this client cannot."),
                   sentinel);
}

// `fallback` comes back unchanged for any status but 403, as both gates decline those.
Error gateOr(std::string_view server_url, int status, std::string_view body, Error fallback) {
  if (auto e = TermsGateError(server_url, status, body)) return *e;
  if (auto e = FeatureGateError(status, body)) return *e;
  return fallback;
}

// An empty result means the error carries neither sentinel, and the caller has to pick a code
// itself.
std::string PolicyRefusalCode(const Error& err) {
  if (Is(err, ErrTermsAcceptanceRequired())) return codes::kTermsAcceptanceRequired;
  if (Is(err, ErrOrganizationFeatureRequired())) return codes::kOrganizationFeatureRequired;
  return {};
}

}  // namespace tv::api
