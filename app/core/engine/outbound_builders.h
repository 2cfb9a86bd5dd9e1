#pragma once

#include "core/engine/tunnel_options.h"
#include "core/links/share_link.h"
#include "core/model/transport.h"
#include "core/model/transport_configs.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// One outbound object of the engine document per transport, key by key in the engine's
// order, with the entry address and port each dial uses and the per-user credentials
// derived from the user id.
namespace velk {

// The remote configuration's queries that the document builder needs (the configuration
// service answers them in production; tests give fixed answers).
class EngineLookups {
public:
    virtual ~EngineLookups() = default;

    virtual std::optional<QString> nodeForEntryIp(const QString& address) const = 0;
    virtual std::optional<ShadowsocksConfig> shadowsocksFor(const QString& node) const = 0;
    virtual std::optional<Hysteria2Config> hysteria2For(const QString& node) const = 0;
    virtual std::optional<TuicConfig> tuicFor(const QString& node) const = 0;
    virtual std::optional<XhttpConfig> xhttpFor(const QString& node) const = 0;
    virtual std::optional<WebproxyConfig> webproxyFor(const QString& node) const = 0;
    // The addresses of the node that may be dialled (no transport filter).
    virtual QStringList endpointPoolFor(const QString& node) const = 0;
    // The node's pool for the transport in the device's assignment order.
    virtual QStringList endpointOrder(const QString& node, const QString& transport,
                                      const QString& key) const = 0;
    // The first address of that order, or `current` when there is none.
    virtual QString pickEndpoint(const QString& node, const QString& transport,
                                 const QString& current, const QString& key) const = 0;
};

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

// Two lower-case hexadecimal digits per byte, no separator.
QString hex(const QByteArray& bytes);
// The password of the transports that authenticate the user by id: hex of SHA-256(uuid).
QString uuidPassword(const QByteArray& uuidDigest);
// Standard Base64 of the digest's first 16 bytes: the user's Shadowsocks 2022 key.
QString shadowsocksUserKey(const QByteArray& uuidDigest);

// A VLESS share link as an outbound: Reality, TLS, or WebSocket behind a CDN.
nlohmann::ordered_json vlessOutbound(const ParsedShareLink& link, const QString& tag,
                                     bool tlsFragment);
// {"enabled": true, "config": [begin marker, configuration, end marker]}.
nlohmann::ordered_json echObject(const QString& echConfig);

// The mux host of a CDN path "/velk/<region>" or "/velk/<reserved tier word>/<region>".
QString muxHostFor(const QString& path, const QMap<QString, QString>& hostMap,
                   const QString& reservedTierWord);
// The multiplexed carrier to the mux host; built before makeMuxInner changes the primary.
nlohmann::ordered_json muxCarrier(const nlohmann::ordered_json& primary, const QString& muxUuid,
                                  const QString& muxHost);
// The primary runs, without TLS, over a WebSocket to the far end's loopback inside the carrier.
void makeMuxInner(nlohmann::ordered_json& primary);

// Sets `key` in place when present, else appends it: the carrier keeps the primary's order.
void setKey(nlohmann::ordered_json& object, const char* key, nlohmann::ordered_json value);

// The builders of one dial: they share its options, node and user id.
class OutboundBuilders {
public:
    OutboundBuilders(const TunnelOptions& options, const EngineLookups& lookups,
                     const ParsedShareLink& link);

    const TunnelOptions& options() const { return m_options; }
    const EngineLookups& lookups() const { return m_lookups; }
    // The node of the link's server, or "" when the address belongs to no node.
    const QString& node() const { return m_node; }
    // deviceUuid, else the link's uuid.
    const QString& uuid() const { return m_uuid; }
    const QByteArray& uuidDigest() const { return m_digest; }

    nlohmann::ordered_json hy2Out(const Hysteria2Config& block, const QString& tag) const;
    nlohmann::ordered_json tuicOut(const TuicConfig& block, const QString& tag) const;
    nlohmann::ordered_json ssOut(const ShadowsocksConfig& block, const QString& tag) const;
    nlohmann::ordered_json xhttpOut(const XhttpConfig& block, const QString& tag) const;
    nlohmann::ordered_json webproxyOut(const WebproxyConfig& block, const QString& tag,
                                       int index = 0) const;

    // The forced dial's own entry address, else the first of the endpoint order.
    QString entryFor(Transport transport, const QString& address) const;
    // The node of the address, or the link's node.
    QString poolNodeFor(const QString& address) const;
    // The reserved-tier port on a reserved-tier dial when the block has one.
    int portFor(int port, int reservedPort) const;

private:
    const TunnelOptions& m_options;
    const EngineLookups& m_lookups;
    QString m_node;
    QString m_uuid;
    QByteArray m_digest;
};

} // namespace velk
