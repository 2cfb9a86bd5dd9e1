/*
 * Fixed inputs that a test can change before it builds a document. The link and block functions
 * return a fresh value at each call, so a test may edit its copy freely. FakeEngineLookups answers
 * the engine's lookup interface from public maps, which it reads at the time of the call, so they
 * must be filled before the build. hk1World returns such an object with addresses and orders set
 * but no blocks; tests insert the blocks they need.
 */
#pragma once

// A small remote configuration for engine document tests and the benchmark: node hk-1 with
// three entry addresses, its transport blocks, and fixed assignment orders.
#include "core/engine/outbound_builders.h"
#include "core/links/share_link.h"

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk::test {

// The link builders below put this id in their links, while the tests give kDeviceUuid to the
// options, so the two users stay distinguishable in a document.
inline const QString kLinkUuid = QStringLiteral("5457d4fb-2cd9-4253-832d-66da274d425e");
inline const QString kDeviceUuid = QStringLiteral("1503b9d0-7d5f-4286-b355-216b6cb97851");
inline const QString kMuxUuid = QStringLiteral("e51c9b2e-de3d-481d-a8d5-a0b5e04c2446");
// 32 bytes, URL-safe Base64 without padding.
inline const QString kRealityKey = QStringLiteral("463rbFzfgi1M9ybIgAZIMjeKE28-KdyMClJwFWqdqKY");
inline const QString kShortId = QStringLiteral("7ca4c644a4646414");
// These three make up the entry addresses of hk-1 in hk1World. The blocks below that name a server
// all name kEntryA.
inline const QString kEntryA = QStringLiteral("43.198.27.15");
inline const QString kEntryB = QStringLiteral("43.199.102.88");
inline const QString kEntryC = QStringLiteral("43.200.14.9");
// Not among the entry addresses in hk1World, so nodeForEntryIp finds no node for a CDN link.
inline const QString kCdnAddress = QStringLiteral("104.21.48.17");
inline const QString kCdnHost = QStringLiteral("cdn.velkvpn-cdn.com");
inline const QString kEch = QStringLiteral(
    "AEX+"
    "DQBBpQAgACCm6NzGiTKdRzVzPJBGUVXZWLxW6Q6WhUL4W3qUPBJBOQAEAAEAAQASY2xvdWRmbGFyZS1lY2guY29tAAA=");
inline const QString kProbeUrl = QStringLiteral("https://1.1.1.1/generate_204");
// A self-signed P-256 certificate for edge.velkvpn.net.
inline const QString kCertificate =
    QStringLiteral("-----BEGIN CERTIFICATE-----\n"
                   "MIIBizCCATGgAwIBAgIUT6xiyRxGUk46Yk5VyXsQbR6SuQEwCgYIKoZIzj0EAwIw\n"
                   "GzEZMBcGA1UEAwwQZWRnZS52ZWxrdnBuLm5ldDAeFw0yNjEyMTUwMzQwMjNaFw0z\n"
                   "NjEyMTIwMzQwMjNaMBsxGTAXBgNVBAMMEGVkZ2UudmVsa3Zwbi5uZXQwWTATBgcq\n"
                   "hkjOPQIBBggqhkjOPQMBBwNCAATKxUdtnBTZS8c6gR/BNOxdBUgMWMcVukTt8Roh\n"
                   "HBJwzUV/5t8OsvyDpHwpT1B2+rMoGDrH+ly6s4ZLJ3UjtcPYo1MwUTAdBgNVHQ4E\n"
                   "FgQUEyN3jLAgP2RS9d6jTyv3XzSuhGgwHwYDVR0jBBgwFoAUEyN3jLAgP2RS9d6j\n"
                   "Tyv3XzSuhGgwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAoMi5\n"
                   "Q6d/5tiYzAxnr7UOICurrOWCwAsxxdXS6PxCfe0CICBPlKIuJb92ZUp73WfRcfWY\n"
                   "sGFJAWZ/PQ68yjzTw4ki\n"
                   "-----END CERTIFICATE-----");

// Only the server varies, so two of these links differ in address alone and share port 443.
inline ParsedShareLink realityLink(const QString& server) {
    ParsedShareLink link;
    link.uuid = kLinkUuid;
    link.server = server;
    link.port = 443;
    link.flow = QStringLiteral("xtls-rprx-vision");
    link.sni = QStringLiteral("www.microsoft.com");
    link.fingerprint = QStringLiteral("chrome");
    link.publicKey = kRealityKey;
    link.shortId = kShortId;
    link.security = QStringLiteral("reality");
    link.transport = QStringLiteral("tcp");
    return link;
}

// The server is a bare address while sni and hostHeader both carry kCdnHost.
inline ParsedShareLink cdnLink(const QString& path, const QString& fingerprint) {
    ParsedShareLink link;
    link.uuid = kLinkUuid;
    link.server = kCdnAddress;
    link.port = 443;
    link.sni = kCdnHost;
    link.fingerprint = fingerprint;
    link.security = QStringLiteral("tls");
    link.transport = QStringLiteral("ws");
    link.path = path;
    link.hostHeader = kCdnHost;
    return link;
}

// A test that needs the block without a certificate clears that field on its copy.
inline Hysteria2Config hysteria2Block() {
    Hysteria2Config block;
    block.server = kEntryA;
    block.port = 8443;
    block.reservedPort = 443;
    block.password = QStringLiteral("node-password-hy2");
    block.obfs = QStringLiteral("salamander-obfs-key");
    block.sni = QStringLiteral("edge.velkvpn.net");
    block.certificate = kCertificate;
    return block;
}

// The group log expects port 8388, not the reserved 8389, for a member built from this block.
inline ShadowsocksConfig shadowsocksBlock() {
    ShadowsocksConfig block;
    block.server = kEntryA;
    block.port = 8388;
    block.reservedPort = 8389;
    block.method = QString::fromLatin1(ShadowsocksConfig::kMethod);
    block.password = QStringLiteral("gLCUA9Trq/QOdGQkihW6jL==");
    return block;
}

// The block sets no user id; the tests that insert it also set options.deviceUuid.
inline TuicConfig tuicBlock() {
    TuicConfig block;
    block.server = kEntryA;
    block.certificate = kCertificate;
    block.port = 8446;
    block.reservedPort = 443;
    block.sni = QStringLiteral("edge.velkvpn.net");
    return block;
}

inline XhttpConfig xhttpBlock() {
    XhttpConfig block;
    block.server = kEntryA;
    block.certificate = kCertificate;
    block.port = 8448;
    block.sni = QStringLiteral("edge.velkvpn.net");
    return block;
}

// This block has no server: its addresses are in connectIps, and neither is an entry address of
// hk-1.
inline WebproxyConfig webproxyBlock() {
    WebproxyConfig block;
    block.sni = QStringLiteral("live.velkvpn-cdn.com");
    block.port = 8443;
    block.reservedPort = 443;
    block.connectIps = {QStringLiteral("104.21.61.203"), QStringLiteral("172.67.140.92")};
    return block;
}

// Blocks per node, the key "" standing for the top-level block; orders per (node,
// transport), else the node's pool.
class FakeEngineLookups : public EngineLookups {
public:
    // Read only by nodeForEntryIp. It is separate from pools, so an address added here does not
    // enter the node's pool.
    QMap<QString, QStringList> entryIps;
    QMap<QString, QStringList> pools;
    QMap<QPair<QString, QString>, QStringList> orders;
    QMap<QString, ShadowsocksConfig> shadowsocks;
    QMap<QString, Hysteria2Config> hysteria2;
    QMap<QString, TuicConfig> tuic;
    QMap<QString, XhttpConfig> xhttp;
    QMap<QString, WebproxyConfig> webproxy;

    std::optional<QString> nodeForEntryIp(const QString& address) const override {
        if (address.isEmpty())
            return std::nullopt;
        // QMap iterates in key order, so an address listed under two nodes goes to the one that
        // sorts first, for instance hk-1 before sg-1.
        for (auto it = entryIps.begin(); it != entryIps.end(); ++it)
            if (it.value().contains(address))
                return it.key();
        return std::nullopt;
    }
    // The five block lookups differ only in the map they read; blockFor holds the rule they share.
    std::optional<ShadowsocksConfig> shadowsocksFor(const QString& node) const override {
        return blockFor(shadowsocks, node);
    }
    std::optional<Hysteria2Config> hysteria2For(const QString& node) const override {
        return blockFor(hysteria2, node);
    }
    std::optional<TuicConfig> tuicFor(const QString& node) const override {
        return blockFor(tuic, node);
    }
    std::optional<XhttpConfig> xhttpFor(const QString& node) const override {
        return blockFor(xhttp, node);
    }
    std::optional<WebproxyConfig> webproxyFor(const QString& node) const override {
        return blockFor(webproxy, node);
    }
    QStringList endpointPoolFor(const QString& node) const override { return pools.value(node); }
    // The unnamed last argument is ignored, so the order is the same for every key and the
    // documents stay repeatable. In hk1World "reality" gives C, A, B, while "webproxy", which has
    // no entry, gives the pool A, B, C.
    QStringList endpointOrder(const QString& node, const QString& transport,
                              const QString&) const override {
        const auto it = orders.find({node, transport});
        // The pool steps in only when the pair is absent. An entry that holds an empty list is
        // returned empty.
        return it != orders.end() ? it.value() : pools.value(node);
    }
    // Takes the head of endpointOrder even when current is also in the list: in hk1World
    // "hysteria2" gives kEntryB although current may be kEntryA. Current comes back only when the
    // order is empty, as for an unknown node.
    QString pickEndpoint(const QString& node, const QString& transport, const QString& current,
                         const QString& key) const override {
        const QStringList order = endpointOrder(node, transport, key);
        return order.isEmpty() ? current : order.first();
    }

private:
    // A node's own block wins over the shared one, and with neither the result is nullopt, which
    // means that the transport is not offered. The result is a copy, so later changes to the map
    // do not reach it.
    template <typename Block>
    static std::optional<Block> blockFor(const QMap<QString, Block>& blocks, const QString& node) {
        if (const auto it = blocks.find(node); it != blocks.end())
            return it.value();
        if (const auto it = blocks.find(QString()); it != blocks.end())
            return it.value();
        return std::nullopt;
    }
};

// Node hk-1 with three entry addresses and no transport blocks.
inline FakeEngineLookups hk1World() {
    FakeEngineLookups world;
    const QString node = QStringLiteral("hk-1");
    world.entryIps.insert(node, {kEntryA, kEntryB, kEntryC});
    world.pools.insert(node, {kEntryA, kEntryB, kEntryC});
    // The five orders differ from each other and from the pool order A, B, C, so the sequence of
    // addresses in a document shows which list it came from. Keep them distinct when changing one.
    world.orders.insert({node, QStringLiteral("reality")}, {kEntryC, kEntryA, kEntryB});
    world.orders.insert({node, QStringLiteral("hysteria2")}, {kEntryB, kEntryC, kEntryA});
    world.orders.insert({node, QStringLiteral("shadowsocks")}, {kEntryC, kEntryB, kEntryA});
    world.orders.insert({node, QStringLiteral("tuic")}, {kEntryA, kEntryC, kEntryB});
    world.orders.insert({node, QStringLiteral("xhttp")}, {kEntryB, kEntryA, kEntryC});
    return world;
}

} // namespace velk::test
