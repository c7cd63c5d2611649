/*
 * Initializes libcurl and then c-ares in a static's initializer, which concurrent first callers
 * wait for.
 */
#include "base/http/libraries.h"

#include <ares.h>
#include <curl/curl.h>

#include "base/error.h"

namespace brindlex::http {

void StartLibraries() {
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK &&
                              ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  CHECK(started);
}

}  // namespace brindlex::http
