/*
 * Fills the buffer with one call to the system's preferred generator, which takes its length as a
 * ULONG, hence the size limit.
 */
#include <windows.h>

#include <bcrypt.h>

#include "base/random.h"

namespace brindlex {

void RandomBytes(MutableBytes out) {
  if (out.empty()) return;
  CHECK(out.size() <= MAXDWORD);
  CHECK(BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
}

}  // namespace brindlex
