#pragma once
// The pump that fills a page queue from a local connection of the session's server.
#include "live/session/session_host.h"
#include "net/channel.h"
#include "net/page_queue.h"

namespace vt::live {

// Moves a local connection's output into its page queue: each frame a message record, a close
// a close record (code 0) and the end; the page queue ends with the output queue. It runs on
// the thread that fills the output queue (the session's loop), never waiting.
void local_conn_pump(net::Receiver<ConnOut> out, net::Sender<net::PageRecord> page);

}  // namespace vt::live
