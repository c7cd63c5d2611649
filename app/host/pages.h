#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/host.h"
#include "base/error.h"

namespace brindlex::host {

// What the pages may do: load only their own files, and call the program only through the host's
// bridge, its ipc: scheme.
inline constexpr std::string_view kPagesPolicy =
    "base-uri 'none'; connect-src ipc:; default-src 'none'; font-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; img-src 'self'; object-src 'none'; "
    "script-src 'self'; style-src 'self'";

// The media type that the web view is told for a file, by its name's extension.
std::string_view MediaType(std::string_view path);

// The pages as the build embeds them: one gzip-compressed tar archive, opened once at start.
class EmbeddedPages {
 public:
  static Result<EmbeddedPages> Open(std::string_view archive);

  // The file at an absolute path ("/index.html"); "/" is the entry page.
  std::optional<PageFile> Find(std::string_view path) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> files_;  // by absolute path
};

// The archive that the build put into the program.
std::string_view BuiltInPages();

}  // namespace brindlex::host
