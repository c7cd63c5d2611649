#pragma once

namespace brindlex::http {

// Starts libcurl, c-ares and, on Windows, the socket library, once for the life of the process.
// Safe on any thread.
void StartLibraries();

}  // namespace brindlex::http
