#pragma once

#include <QSet>
#include <QString>
#include <optional>

// The per-dial options that link resolution hands to the engine document builder.
namespace velk {

struct TunnelOptions {
    QString protocol = QStringLiteral("auto"); // "auto" or "udp" (UDP-first)
    bool adBlock = false;
    QString customDns;           // an address, a host name or an https URL
    bool killSwitch = false;     // passed on by the bridge; the document ignores it
    bool reconnectOnDrop = true; // likewise
    // A transport's name (transportName): "shadowsocks", "hysteria2", "tuic", "xhttp",
    // "webproxy", or "" for none.
    QString forcedTransport;
    QString dialEntryAddress; // the entry address chosen for forcedTransport
    bool reservedTier = false;
    QString deviceUuid; // the device's own user id for the transports outside the VLESS link
    QString cdnGroupLink;
    bool pinned = false; // one transport only: no group, no failover
    // Names that may join the group at once, as the backend listed them; empty means all.
    QSet<QString> readyTransports;
    bool realityCandidate = false;

    // The host of the user's DNS server (the host of an https URL, else the text), when it
    // is an address or a host name. An IPv6 address comes without brackets.
    std::optional<QString> singBoxDnsHost() const;
};

// Trimmed: an IPv4 address, an IPv6 address (brackets allowed) or a host name.
bool isUsableDnsHost(const QString& text);
// Four dot-separated parts of 1..3 digits, each 0..255; leading zeros read as decimal.
bool isIpv4(const QString& text);
// Brackets around the whole removed; a ":", "::" at most once, groups empty or 1..4 hex digits.
bool isIpv6(const QString& text);

} // namespace velk
