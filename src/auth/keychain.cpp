/*
 * Builds the shared ErrNoEntry error once, which callers match with Is.
 */
#include "auth/keychain.h"

namespace auth {

const base::Error& ErrNoEntry() {
  static const base::Error err = base::Error::New("auth: no entry");
  return err;
}

}  // namespace auth
