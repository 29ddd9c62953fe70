// The end-of-data errors of storage/backend.h, in a file of their own: code
// that only reads local files (storage/checksum.h) links them without the
// object-store client.

#include "storage/backend.h"

namespace tv::storage {

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

}  // namespace tv::storage
