// The core's VLESS outbound for one server, tuned by one settings record.
#pragma once

#include <string>

#include "acct/remote.h"
#include "base/json.h"
#include "chans/channels.h"

namespace nerio::engine {

// The socket options that keep the connection to a server alive, as the
// tuning asks ("tcpKeepAliveIdle", "tcpKeepAliveInterval"); an empty object
// when it asks for none.
base::Json keepAliveSockopt(const acct::Remote& remote);

// Made once per configuration write over that write's settings, so every
// outbound of one document carries the same tuning. Checks nothing: the
// server's fields reach the core exactly as the node holds them.
struct OutboundBuilder {
  const acct::Remote& remote;

  // The outbound object for `node` under `tag` ("proxy" or "reserve").
  base::Json build(const std::string& tag, const chans::Node& node) const;
};

}  // namespace nerio::engine
