/*
 * Turns a transport name back into its enumerator by trying each transportName in turn.
 */
#include "core/model/transport.h"

namespace velk {

std::optional<Transport> parseTransport(QStringView text) {
    for (Transport transport : kAllTransports)
        if (text == transportName(transport))
            return transport;
    return std::nullopt;
}

} // namespace velk
