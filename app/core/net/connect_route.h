#pragma once

#include "core/deployment/deployment.h"
#include "core/net/http.h"

namespace velk {

// Where the TCP connection to a destination really goes. Outside test mode: unchanged. In
// test mode (a deployment with a "test" section, in builds with test seams) the
// destination goes through the connect map, and whatever is not loopback afterwards is
// refused, so a missing map entry can never send traffic off the machine. A name without a
// map entry of its own goes through the deployment's name table. "localhost" becomes
// 127.0.0.1 there: no resolver is asked. Datagram destinations are routed the same way.
Result<ConnectTarget, NetError> routeConnection(const Deployment& deployment,
                                                const ConnectTarget& destination);

// 127.0.0.0/8, ::1 (also written IPv4-mapped) or "localhost".
bool isLoopbackHost(const QString& host);

} // namespace velk
