// The pieces the daemon hands to the transfer manager, and where it keeps
// its state.

#ifndef TOLVENAR_DAEMON_WIRING_H_
#define TOLVENAR_DAEMON_WIRING_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "storage/backend.h"
#include "transfer/manager.h"
#include "transfer/types.h"

namespace tv::daemon {

// "$HOME/.tolvenar/transfers.db"; ".tolvenar/transfers.db" (relative to the
// working directory) when HOME is empty.
std::string defaultDBPath();

// The transfer manager's backend factory. Kind exactly "s3": an S3Backend
// over a client with the given static credentials (an empty session token
// means none), the region as given (an empty one: the default configuration
// chain's, storage/region.h), `endpoint` as base endpoint and
// path-style addressing, whose refused multipart starts write the error's
// kind on a line of standard output; a scope that has already ended fails
// with "load AWS config: ...". Any other kind: `unsupported backend type:
// "<kind>"`.
Result<std::shared_ptr<storage::Backend>> storageBackendFactory(const Context& ctx, std::string_view kind,
                                                                std::string_view endpoint, std::string_view region,
                                                                const storage::Credentials& credentials);

// The transfer manager's completion factory: rebuilds the completion
// callback of a stored transfer from its completion kind. Kind
// "console_upload": completeConsoleTransfer bound to `load` and the transfer
// id (it loads the sign-in record when it runs). Any other kind: an empty
// function.
transfer::CompletionFactory consoleCompletionFactory(CredentialLoader load);

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_WIRING_H_
