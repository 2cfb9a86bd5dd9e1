#pragma once

#include <QHashFunctions>
#include <QLatin1String>
#include <QStringView>
#include <array>
#include <optional>

// The transports a dial can use, and their names: the lower-case texts that the remote
// configuration, the backend, the endpoint assignment's hash and the connect log all share.
namespace velk {

enum class Transport { Reality, Cdn, Hysteria2, Shadowsocks, Tuic, Xhttp, Webproxy };

// Every transport, in the default order of the transport chain.
inline constexpr std::array<Transport, 7> kAllTransports{
    Transport::Reality, Transport::Cdn,   Transport::Hysteria2, Transport::Shadowsocks,
    Transport::Tuic,    Transport::Xhttp, Transport::Webproxy};

constexpr QLatin1String transportName(Transport transport) noexcept {
    switch (transport) {
    case Transport::Reality:
        return QLatin1String("reality");
    case Transport::Cdn:
        return QLatin1String("cdn");
    case Transport::Hysteria2:
        return QLatin1String("hysteria2");
    case Transport::Shadowsocks:
        return QLatin1String("shadowsocks");
    case Transport::Tuic:
        return QLatin1String("tuic");
    case Transport::Xhttp:
        return QLatin1String("xhttp");
    case Transport::Webproxy:
        return QLatin1String("webproxy");
    }
    return QLatin1String(); // not an enumerator
}

// The transport whose name is exactly `text`. Nothing is trimmed or case-folded: readers of
// the configuration normalise first, and a dial's own values are already names.
std::optional<Transport> parseTransport(QStringView text);

inline size_t qHash(Transport transport, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(transport), seed);
}

} // namespace velk
