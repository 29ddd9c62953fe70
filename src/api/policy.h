// Policy gates: the platform's two refusals that the user, not the program,
// has to resolve (pending terms, a feature the organization has not enabled).
// Both arrive as HTTP 403 answers with a recognisable JSON body; the gates
// turn them into errors that wrap a shared error value, so that callers
// recognise them through any amount of wrapping. Pure functions, no state.

#ifndef TOLVENAR_API_POLICY_H_
#define TOLVENAR_API_POLICY_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::api {

// "terms acceptance required".
const Error& ErrTermsAcceptanceRequired();
// "organization feature required".
const Error& ErrOrganizationFeatureRequired();

// The terms gate: an error wrapping ErrTermsAcceptanceRequired when `status`
// is 403 and `body` is a JSON object whose `code` is exactly
// "terms_acceptance_required"; nothing otherwise. The text names the pending
// documents and where to accept them (termsURL of `server_url`).
std::optional<Error> TermsGateError(std::string_view server_url, int status, std::string_view body);

// The organization-feature gate: an error wrapping
// ErrOrganizationFeatureRequired when `status` is 403 and the body's
// `detail`, `error` or `reason` text (the first non-blank one) begins with
// "This feature is not enabled for your organization."; nothing otherwise.
std::optional<Error> FeatureGateError(int status, std::string_view body);

// The terms gate's error, else the feature gate's, else `fallback` unchanged.
Error gateOr(std::string_view server_url, int status, std::string_view body, Error fallback);

// codes::kTermsAcceptanceRequired or codes::kOrganizationFeatureRequired
// when the matching refusal is in the chain of `err` (terms first), else "".
std::string PolicyRefusalCode(const Error& err);

// Where the user accepts the terms: the server URL trimmed, without trailing
// "/", plus one "/"; "the Tolvenar console" when nothing is left.
std::string termsURL(std::string_view server_url);

}  // namespace tv::api

#endif  // TOLVENAR_API_POLICY_H_
