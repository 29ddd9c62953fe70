// The daemon's command-line settings and its start-up.

#ifndef TOLVENAR_DAEMON_DAEMON_H_
#define TOLVENAR_DAEMON_DAEMON_H_

#include <string>

namespace tv::daemon {

// The values of the two daemon flags.
struct DaemonOptions {
  std::string log_level;  // --log-level, "info" by default
  std::string socket;     // --socket, defaultSocketPath() by default
};

// Starts the daemon and serves until it shuts down. Returns 1 when start-up
// fails before the socket listens. Once it listens it does not return: after
// a clean shutdown it ends the process itself with status 0 (without running
// destructors, since transfer workers are left running).
int RunDaemon(const DaemonOptions& options);

// "tolvenar-transfer.sock" in "/run/user/<uid>" when that path exists
// (whatever its kind), else in $TMPDIR, else in "/tmp"; the result is a
// lexically cleaned path.
std::string defaultSocketPath();

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_DAEMON_H_
