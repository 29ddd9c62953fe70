// How this machine introduces itself when it registers as a client
// endpoint: the agent's version, the platform string and the default name.
// The agent command and the daemon's registration request share them.

#ifndef TOLVENAR_API_ENDPOINT_IDENTITY_H_
#define TOLVENAR_API_ENDPOINT_IDENTITY_H_

#include <string>
#include <string_view>

namespace tv::api {

// The agent version an endpoint registers with.
inline constexpr std::string_view kAgentVersion = "0.1.0";

// "<os>/<arch>" of the running machine as uname reports it, the
// architecture in the platform's usual spelling ("amd64", "arm64", "386",
// "arm"; any other machine name as the kernel gives it), e.g. "linux/amd64".
std::string EndpointPlatform();

// `requested` when not empty; else the host name; else "tolvenar-agent"
// when the host name cannot be read or is empty.
std::string EndpointName(std::string_view requested);

}  // namespace tv::api

#endif  // TOLVENAR_API_ENDPOINT_IDENTITY_H_
