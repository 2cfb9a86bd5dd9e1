// The remote configuration model on arbitrary JSON: every record parser and key reader is
// fed every value of the document, and what they accept is checked against their rules.
#include "core/model/config_keys.h"
#include "core/model/config_predicates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk;

// Aborting makes the fuzzer treat a broken rule like a crash and keep the input; the printed name
// tells which rule it was.
void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Zero is accepted beside the real port range, so 0 and 65535 pass while -1 and 65536 fail.
bool reservedOk(int port) {
    return port == 0 || (port >= 1 && port <= 65535);
}

// An accepted certificate must come back from plausiblePem unchanged. Empty text passes too, so
// records that require a certificate are checked for that separately.
bool pemOk(const QString& pem) {
    return pem.isEmpty() || Hysteria2Config::plausiblePem(pem) == pem;
}

// Offers one value to every parser, whatever key it stood under. A parser that declines is fine;
// only accepted results are checked, and calls with a discarded result merely have to return
// without crashing.
void feed(const QJsonValue& v) {
    const QString sni = QStringLiteral("sni.example");
    if (auto h = Hysteria2Config::fromJson(v, sni)) {
        check(!h->server.isEmpty() && !h->password.isEmpty(), "hysteria2 required fields");
        check(reservedOk(h->reservedPort) && pemOk(h->certificate), "hysteria2 fields");
    }
    if (auto t = TuicConfig::fromJson(v, sni))
        check(t->port >= 1 && t->port <= 65535 && reservedOk(t->reservedPort) &&
                  !t->certificate.isEmpty() && pemOk(t->certificate),
              "tuic fields");
    if (auto x = XhttpConfig::fromJson(v, sni))
        check(x->port >= 1 && x->port <= 65535 && x->path.startsWith('/') &&
                  !x->certificate.isEmpty() && pemOk(x->certificate),
              "xhttp fields");
    // The password is decoded again and dereferenced at once, so an accepted record must hold
    // strict base64 of exactly 16 bytes, which is 24 characters with padding.
    if (auto s = ShadowsocksConfig::fromJson(v))
        check(s->method == QLatin1String(ShadowsocksConfig::kMethod) &&
                  strictBase64(s->password)->size() == 16 && s->port >= 1 && s->port <= 65535,
              "shadowsocks fields");
    if (auto w = WebproxyConfig::fromJson(v)) {
        check(w->connectIps.size() <= 16 && w->path.startsWith('/') && w->sni.contains('.'),
              "webproxy fields");
        for (const QString& ip : w->connectIps)
            check(isPublicIpv4(ip), "webproxy public addresses");
    }
    (void)NodeTransports::fromJson(v, sni);
    if (auto s = RemoteServer::fromJson(v))
        check(!s->id.isEmpty(), "server id");
    if (auto f = CdnFront::fromJson(v))
        check(isValidHostName(f->hostname) && f->weight >= 1 && f->weight <= 1000 &&
                  f->connectIps.size() <= 16,
              "cdn front fields");
    if (auto r = config_keys::liveRoutes(v))
        check(r->size() <= 6, "at most six live routes");
    if (auto m = config_keys::tunnelMtu(v))
        check(*m >= 576 && *m <= 9000, "mtu range");
    if (auto i = config_keys::neHealthIntervalS(v))
        check(*i >= 2 && *i <= 60, "health interval range");
    // Whatever chain is accepted, it must still contain "reality".
    if (auto c = config_keys::transportChain(v))
        check(c->contains(QLatin1String("reality")), "chain has reality");
    if (auto p = config_keys::utlsFpPool(v))
        check(!p->isEmpty(), "fingerprint pool never empty");
    (void)config_keys::servers(v);
    (void)config_keys::cdnFronts(v);
    (void)config_keys::cdnProbeAddresses(v);
    (void)config_keys::forceTransportDevices(v);
    (void)config_keys::cdnMuxHosts(v);
    (void)config_keys::nodeTransports(v, sni);
    (void)config_keys::premiumDownMbps(v);
    (void)config_keys::cdnMode(v);
    const QStringList allow{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};
    (void)config_keys::healthProbeUrl(v, QStringLiteral("https://1.1.1.1/generate_204"), allow);
    (void)config_keys::payloadProbeHost(v, QStringLiteral("speed.example.com"));
    // These helpers take text, so values of other types are not converted for them.
    if (v.isString()) {
        const QString text = v.toString();
        (void)Hysteria2Config::plausiblePem(text);
        (void)isPublicIpv4(text);
        (void)isDottedQuad(text);
        (void)isIpLiteral(text);
    }
}

// Every value of the document, depth first, with a cap so deep inputs stay fast.
void walk(const QJsonValue& v, int& budget) {
    // The budget is shared by reference across the whole walk, so it caps the number of values fed
    // and not the depth. The array [1,2] uses three: itself and its two elements. Once it is
    // spent, the remaining calls return at once.
    if (--budget < 0)
        return;
    feed(v);
    if (v.isArray())
        for (const QJsonValue& e : v.toArray())
            walk(e, budget);
    if (v.isObject()) {
        // toObject() returns by value, so a named copy is needed for begin() and end() to belong
        // to the same object.
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            walk(it.value(), budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Malformed input gives a null document, which is neither object nor array; the walk is then
    // skipped, but the raw text checks below still run.
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    int budget = 512;
    if (doc.isObject())
        walk(doc.object(), budget);
    else if (doc.isArray())
        walk(doc.array(), budget);
    // The raw text as a certificate and as probe settings too.
    const QString text = QString::fromUtf8(bytes);
    (void)Hysteria2Config::plausiblePem(text);
    (void)isValidHealthProbeUrl(text, {QStringLiteral("1.1.1.1")});
    (void)isValidPayloadProbeHost(text);
    (void)isValidHostName(text);
    return 0;
}
