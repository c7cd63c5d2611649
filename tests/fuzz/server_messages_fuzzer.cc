// The server's TLS messages: a hello, a certificate and a compressed certificate are read without
// reading past their bodies, and the handshake takes any answer without crashing.

#include "proxy/tls/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::tls;

  const Bytes input(bytes, size);
  const ByteVector session(32, 0);
  (void)ParseServerHello(input, session);
  (void)ParseCertificate(input);
  (void)DecompressCertificate(input);

  static const ClientHello hello = ChromeHello("node.example");
  ClientHandshake client(hello, [](auto) -> Result<> { return {}; });
  client.Start();
  (void)client.Feed(input);
  return 0;
}
