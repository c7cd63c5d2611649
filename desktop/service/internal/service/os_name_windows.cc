/*
 * Names the operating system that the diagnostics report as theirs.
 */
#include "desktop/service/internal/service/service.h"

namespace brindlex::service {

const std::string_view kOs = "windows";

}  // namespace brindlex::service
