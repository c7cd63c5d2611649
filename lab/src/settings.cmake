# The build settings of the service that the lab runs: the lab's account API and the public half of
# its verification key. Given to CMake with -C.
file(READ "${CMAKE_CURRENT_LIST_DIR}/verification-public.pem" key)
string(STRIP "${key}" key)
# The cache keeps one line: each break is written as "\n".
string(REPLACE "\n" "\\n" key "${key}")
set(BRINDLEX_VERIFICATION_KEY "${key}" CACHE STRING "" FORCE)
set(BRINDLEX_API_URL "https://api.lab.example" CACHE STRING "" FORCE)
set(BRINDLEX_STAGING_API_URL "https://api.lab.example" CACHE STRING "" FORCE)
# The lab's account API serves the checkout and the billing portal too, so the desktop program
# built here opens its payment pages.
set(BRINDLEX_CHECKOUT_HOST "api.lab.example" CACHE STRING "" FORCE)
set(BRINDLEX_BILLING_PORTAL_HOST "api.lab.example" CACHE STRING "" FORCE)
# The lab's web server answers the probes that prove a VLESS connection (lab/src/vless/lab.ts).
set(BRINDLEX_PROBE_HOSTS "check.lab.example,check2.lab.example" CACHE STRING "" FORCE)
