// The transfer store as the manager and workers use it. The interface and
// its rows live in db/ (the store's own area, which must not depend on
// this one); the transfer subsystem refers to them by these names.

#ifndef TOLVENAR_TRANSFER_DB_H_
#define TOLVENAR_TRANSFER_DB_H_

#include "db/db.h"

namespace tv::transfer {

using DB = db::DB;

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_DB_H_
