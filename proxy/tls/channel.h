#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"

namespace brindlex::tls {

// The records of an established connection: application data both ways, and the messages a
// server may send after the handshake, which the channel answers itself. Session tickets are
// dropped, since no session is resumed; a key update changes the keys of the server's direction,
// and of the client's when the server asks.
class Channel {
 public:
  Channel(Suite suite, const TrafficSecret& client, const TrafficSecret& server);

  // Whole records of `data`, split at the largest plaintext a record holds.
  ByteVector Seal(Bytes data);

  struct Opened {
    ByteVector data;
    ByteVector reply;     // records to send at once
    bool closed = false;  // the server ended its direction
  };

  // Takes one record of the server's. A record that does not open, an alert other than the end
  // of the server's direction, or a handshake message out of place is an error.
  Result<> Open(const Record& record, Opened& out);

 private:
  Result<> TakeMessage(Bytes message, Opened& out);

  Suite suite_;
  TrafficSecret client_secret_;
  TrafficSecret server_secret_;
  RecordProtection sender_;
  RecordProtection receiver_;
  ByteVector messages_;  // a post-handshake message in pieces
  bool closed_ = false;
};

// The traffic secret that follows `secret` at a key update.
TrafficSecret NextTrafficSecret(Suite suite, const TrafficSecret& secret);

}  // namespace brindlex::tls
