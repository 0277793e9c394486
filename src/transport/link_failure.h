// Why a connection to the service failed, finer than the result code an export returns for it:
// the exports keep their codes (QLX_ERR_CONNECT_FAILED for a connection that could not be opened,
// QLX_ERR_TIMEOUT for a reply that did not come whole), and the transport records beside them
// which of these happened, with the system's code, for the log and for the tool's diagnosis.
#pragma once

#include <cstdint>

namespace qlx {

enum class LinkFailure : uint8_t {
  kNone,
  kRefused,         // nothing listens at the host and port
  kNoSuchHost,      // the host name does not resolve
  kDenied,          // the local socket or pipe refuses this account
  kNoPipe,          // the local socket or pipe does not exist: the service does not run
  kNotInstalled,    // the local service is not registered with the service manager
  kCannotStart,     // the local service was started but stopped again; systemCode: its exit code
  kTimedOut,        // the time ran out: to connect, or for the whole reply
  kClosedMidReply,  // the peer closed the connection after part of a reply
  kClosed,          // the peer closed the connection before any byte of a reply
  kNotTheService,   // the peer sent bytes that are no reply of the protocol
  kOther,           // another failure; systemCode tells
};

struct LinkFault {
  LinkFailure kind = LinkFailure::kNone;
  uint32_t systemCode = 0;  // the system's code (errno, GetLastError, a resolver's code), or 0
};

}  // namespace qlx
