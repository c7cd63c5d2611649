# The makers' addresses and keys. The defaults are reserved example names; a release overrides them,
# as in `./dev dist -DBRINDLEX_API_URL=https://...`. Lists are separated by commas. No private key
# belongs here.

# "release" for what ships, which honours no development variable and warns below about every
# example value left in it; anything else is a development build.
brindlex_setting(BUILD kBuild "development")
brindlex_setting(VERSION kVersion "${PROJECT_VERSION}")
brindlex_setting(BUNDLE_ID kBundleId "example.brindlex.desktop")
brindlex_setting(WEB_SITE kWebSite "https://www.brindlex.example")

# The account API.
brindlex_setting(API_URL kApiUrl "https://api.brindlex.example")
brindlex_setting(STAGING_API_URL kStagingApiUrl "https://api.stage.brindlex.example")
brindlex_setting(ACCESS_TOKEN_PREFIX kAccessTokenPrefix "blx_")

# Its RSA public key of 3072 bits, as PEM. The default is an example whose private half was never
# kept: requests carry a well-formed verification value that no API can read. A key that cannot be
# read leaves the value out of every request, with a warning each time.
brindlex_setting(VERIFICATION_KEY kVerificationKey [[-----BEGIN RSA PUBLIC KEY-----
MIIBigKCAYEAsytxEAwhEkIxpnQ/4ULwywNpxu1CRMDI7QIeFUmVOTtWXrS6yzT0
trgMn/WobdlYVkEkFF/ICwQR+CNQMqmPeHVXevoN0M4DXUo6lG0XlleW37Y/ZbjA
DJi4ZT7AVaHgcxviDweP/yM5zyZkgDaiIlhbk8d5mqWi4eEd2rup9DrU6/kDcja0
zWl0dkRzKNvYeqPUngQcHAvodSCwraqdUJL17fs3LIBJyle88gVNWePVGcL2g9W6
T5J/6RiFWqjio9Jeygcvoytcb1JMF+TzRplm6WcDxbkZbWUw6d04LNFBjy3sxHiV
+CeSJeBlYvXXkePwW14O/Mbre6mdfJBV/Nbqpvd7l+qpVQw1FIhhkV2ASuKgFcjq
N6MRHR4zMdf+4p+akhVcEmNWjh/ov4jZ5GdRVr5O9pyFwLmFMcbT7YdNXPydQcZF
1+M1/YHq7Jy6tcFScr/GCUSHik0G4P3w9+Fwb/pkXuyVrDFPxpKCuCvpRWJpHn2j
vNnolg4tbEfXAgMBAAE=
-----END RSA PUBLIC KEY-----]])

# Hosts that answer /generate_204 over plain HTTP, fetched to prove a VLESS connection.
brindlex_setting(PROBE_HOSTS kProbeHosts "check.brindlex.example,check2.brindlex.example")

# Mixed into the protection of the stored secrets. Changing it signs every installation out.
brindlex_setting(PROTECTION_ENTROPY kProtectionEntropy "example.brindlex.service.secrets.v1")

# Hosts that say nothing about a user, and so are left readable in a diagnostics bundle.
brindlex_setting(PUBLIC_HOSTS kPublicHosts "curl.se,openssl.org,nghttp2.org,c-ares.org,nongnu.org")

# The desktop program's update feed and the minisign public key that signs its packages. Without a
# key the program does not update itself; a release names both or neither.
brindlex_setting(UPDATE_FEED kUpdateFeed
  "https://updates.brindlex.example/brindlex/windows/beta/latest.json")
brindlex_setting(UPDATE_KEY kUpdateKey "")
brindlex_settings_together(UPDATE_FEED UPDATE_KEY "the program can never update itself")

# The payment service's pages that the program opens in the browser for the pages.
brindlex_setting(CHECKOUT_HOST kCheckoutHost "checkout.pay.brindlex.example")
brindlex_setting(BILLING_PORTAL_HOST kBillingPortalHost "billing.pay.brindlex.example")
