# The makers' addresses and keys. The defaults are reserved example names; a release overrides them,
# as in `./dev dist -DBRINDLEX_API_URL=https://...`. Lists are separated by commas. No private key
# belongs here.

brindlex_setting(VERSION kVersion "${PROJECT_VERSION}")
brindlex_setting(BUNDLE_ID kBundleId "example.brindlex.desktop")
brindlex_setting(WEB_SITE kWebSite "https://www.brindlex.example")

# The account API.
brindlex_setting(API_URL kApiUrl "https://api.brindlex.example")
brindlex_setting(STAGING_API_URL kStagingApiUrl "https://api.stage.brindlex.example")
brindlex_setting(ACCESS_TOKEN_PREFIX kAccessTokenPrefix "blx_")

# Its RSA public key, as PEM. Without one, requests carry no verification value.
brindlex_setting(VERIFICATION_KEY kVerificationKey "")

# Hosts that answer /generate_204 over plain HTTP, fetched to prove a VLESS connection.
brindlex_setting(PROBE_HOSTS kProbeHosts "check.brindlex.example,check2.brindlex.example")

# Mixed into the protection of the stored secrets. Changing it signs every installation out.
brindlex_setting(PROTECTION_ENTROPY kProtectionEntropy "example.brindlex.service.secrets.v1")

# Hosts that say nothing about a user, and so are left readable in a diagnostics bundle.
brindlex_setting(PUBLIC_HOSTS kPublicHosts "curl.se,openssl.org,nghttp2.org,c-ares.org,nongnu.org")
