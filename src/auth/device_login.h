// Device sign-in: the device authorization grant of RFC 8628, for machines
// without a browser.

#ifndef TOLVENAR_AUTH_DEVICE_LOGIN_H_
#define TOLVENAR_AUTH_DEVICE_LOGIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/json.h"

namespace tv::auth {

// The device-authorization endpoint's answer; absent members stay empty.
struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;  // seconds
  std::string error;
  std::string error_description;
};
TV_JSON_RECORD(DeviceAuthResponse, TV_FIELD(device_code), TV_FIELD(user_code), TV_FIELD(verification_uri),
               TV_FIELD(verification_uri_complete), TV_FIELD(expires_in), TV_FIELD(interval), TV_FIELD(error),
               TV_FIELD(error_description));

// One poll's answer.
struct DeviceTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string email;
  std::string error;  // empty: approved; else the state of the grant
  int64_t interval = 0;
};
TV_JSON_RECORD(DeviceTokenResponse, TV_FIELD(access_token), TV_FIELD(refresh_token), TV_FIELD(token_type),
               TV_FIELD(expires_in), TV_FIELD(email), TV_FIELD(error), TV_FIELD(interval));

// Where DeviceLogin writes and how it tells and passes time; the defaults are
// standard output, the steady clock and a plain sleep.
struct DeviceLoginEnv {
  std::ostream* out = &std::cout;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
};

// Asks server_url (trailing "/" removed) + "/o/device/" for a device code,
// shows the verification address and user code, and polls "/o/device/token/"
// until the user approves or refuses, the code expires or `limit` (900 s
// when zero, counted from the call) has passed. Each request gets what is
// left of `limit`: a silent endpoint fails that request ("device
// authorization: ..." for the first, a failed poll for the others) instead
// of holding the sign-in past it.
// The first wait is the answer's interval (5 s when
// absent or not positive); a failed poll, which includes an answer without
// an error and without an access token, adds 5 s up to 30 s; "slow_down"
// takes its interval or adds 5 s. An empty scope is sent as "read". The
// record carries the tokens, the expiry and the e-mail; stores nothing.
Result<Credentials> DeviceLogin(std::string_view server_url, std::string_view client_id, std::string_view scope,
                                std::chrono::nanoseconds limit, const DeviceLoginEnv& env = {});

// The two requests (form POSTs through the default client, bounded by `ctx`;
// only the body decides, not the status).
Result<DeviceAuthResponse> RequestDeviceCode(const Context& ctx, std::string_view server_url,
                                             std::string_view client_id, std::string_view scope);
Result<DeviceTokenResponse> PollDeviceToken(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                            std::string_view device_code);

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_DEVICE_LOGIN_H_
