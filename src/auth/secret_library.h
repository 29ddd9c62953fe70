// The secret store's library (libsecret, with the GLib it builds on), opened
// on first use like libcurl (see core/shared_library.h). Its forwarders are
// the g_* and secret_* functions of secret_store.cc.

#ifndef TOLVENAR_AUTH_SECRET_LIBRARY_H_
#define TOLVENAR_AUTH_SECRET_LIBRARY_H_

#include "core/shared_library.h"

namespace tv::auth {

SharedLibrary& SecretLibrary();

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_SECRET_LIBRARY_H_
