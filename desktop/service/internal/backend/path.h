#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Device ids within the paths of requests.
namespace brindlex::backend {

// `id` escaped as one segment. Refuses "", "." and "..": no escaping keeps a server or a proxy from
// tidying those away, which would aim the request at the parent path.
Result<std::string> PathSegment(std::string_view id);

// `path` as logs and messages show it, with "{id}" for what follows "users" or "devices".
std::string LogPath(std::string_view path);

}  // namespace brindlex::backend
