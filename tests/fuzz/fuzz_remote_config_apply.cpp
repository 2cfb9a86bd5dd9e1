// Arbitrary bytes as a document fetched by RemoteConfigService, from the trusted primary and
// from an untrusted mirror, then every query endpoint selection makes. No document may make
// the service fail, and the trust rules must hold: an untrusted document never adds an
// entry address.
#include "core/async/fake_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/log/connect_log.h"
#include "core/model/config_predicates.h"
#include "core/model/preference_keys.h"
#include "core/net/fake_network.h"
#include "core/platform/locale_provider.h"
#include "core/platform/package_info.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk;

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Loaded on the first call and then shared by every input of the process, so a fuzz run pays for
// it once. If the load fails the target aborts at once instead of testing against nothing.
const Deployment& deployment() {
    static const Deployment d = [] {
        auto loaded = Deployment::compiledIn();
        check(bool(loaded), "compiled-in deployment");
        return *loaded;
    }();
    return d;
}

// Members are built in the order they are declared and destroyed in reverse. The scheduler must
// come before the network and the log that take it, and the service must stay last because it is
// given the address of, or a reference to, the others.
struct Harness {
    FakeScheduler scheduler;
    FakeNetwork network{scheduler};
    MemoryPreferences preferences;
    FixedLocaleProvider locale{QStringLiteral("en_US.UTF-8"), {}};
    PackageInfo package{QStringLiteral("1.0.0"), 7};
    DialFlags dialFlags;
    ConnectLog log{scheduler, dialFlags};
    RemoteConfigService service{{
        .scheduler = scheduler,
        .network = &network,
        .preferences = &preferences,
        .protection = nullptr,
        .locale = &locale,
        .deployment = deployment(),
        .package = package,
        .log = log,
    }};

    // One fetch that gets the document from the primary when trusted, else from the first
    // mirror once the primary failed.
    void apply(const QJsonObject& document, bool trusted) {
        const QByteArray body = QJsonDocument(document).toJson(QJsonDocument::Compact);
        const QString primary = QUrl(deployment().backendBase()).host();
        // Comparing the two booleans serves both modes. With trusted true, only the primary host
        // gets the document and other hosts fail to connect. With trusted false, the primary fails
        // and each other host answers with the document. The captures are by value because the
        // handler stays installed after apply() has returned.
        network.setHandler([primary, body, trusted](const HttpRequest& request) {
            if ((request.url.host() == primary) == trusted)
                return FakeNetwork::Reply::ok(body);
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
        service.fetch();
        // Nothing runs on real time: the work that fetch() leaves with the fake scheduler happens
        // here, on the calling thread.
        scheduler.runDue();
    }
};

void query(RemoteConfigService& s) {
    const EntryAddressBook& book = s.entryAddresses();
    // Node names come from the document as well as from the built-in table, so the queries reach
    // entries the input made up. Duplicates are dropped before the cut to 16, which bounds the
    // time one input can take.
    QStringList nodes =
        book.entryIps().keys() + book.entryPool().keys() + book.builtinEntryIps().keys();
    for (const RemoteServer& server : s.servers())
        nodes << server.id;
    nodes.removeDuplicates();
    if (nodes.size() > 16)
        nodes.resize(16);
    for (const QString& node : nodes) {
        s.entryIpsFor(node);
        s.probeUriFor(node);
        s.hysteria2For(node);
        s.webproxyFor(node);
        for (const QString& t :
             {QString(), QStringLiteral("reality"), QStringLiteral("hysteria2")}) {
            const QStringList pool = s.endpointPoolFor(node, t);
            const QStringList order = s.endpointOrder(node, t, QStringLiteral("k"));
            // The order may hold proven addresses that the pool lacks, so its bound is the sum of
            // both lists. A pool of 3 with 2 proven addresses allows at most 5 entries.
            check(order.size() <= pool.size() + s.provenIpsFor(node, t).size(), "order size");
            // This must hold for an empty pool too, since the nodes include names that the
            // document gave without usable addresses.
            const QString pick = s.pickEndpoint(node, t, QStringLiteral("45.1.1.1"), {});
            check(!pick.isEmpty(), "a pick always has an answer");
        }
    }
    s.verifyProxyBaseUrls();
    s.cdnProbeAddresses();
    s.groupMembers(RemoteConfigService::groupIdForRegion(QStringLiteral("eu")));
    book.entrySeenJson();
    check(s.transportChain().contains(QStringLiteral("reality")), "chain keeps reality");
    check(s.values().tunnelMtu >= 576 && s.values().tunnelMtu <= 9000, "mtu range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    // object() is empty when the bytes are not JSON or hold an array, so such inputs still run the
    // whole path with an empty document.
    const QJsonObject document = doc.object();

    // Trusted: anything goes in, nothing breaks.
    Harness trusted;
    // The raw bytes also stand in for the stored entry-seen preference. They must be set before
    // loadCache(), so that it starts from a store that already holds them.
    trusted.preferences.setString(prefkeys::kEntrySeen, QString::fromUtf8(bytes));
    trusted.service.loadCache();
    trusted.apply(document, true);
    // The fake clock moves 61 minutes, 3,660,000 ms, so the second apply meets state that is more
    // than an hour old.
    trusted.scheduler.advance(61 * 60 * 1000);
    trusted.apply(document, true);
    query(trusted.service);

    // Untrusted, over a trusted base: it may only narrow the entry addresses.
    Harness untrusted;
    // The base gives hk-1 two known addresses. Without it the comparison below would start from
    // whatever the built-in data holds, and narrowing might have nothing to work on.
    untrusted.apply(QJsonDocument::fromJson(R"({"entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2"]},
                                                "entry_rotate": true})")
                        .object(),
                    true);
    const EntryAddressBook& book = untrusted.service.entryAddresses();
    // This is a copy, while book refers to the live object that the next apply() may change.
    const auto before = book.entryIps();
    const auto chainBefore = untrusted.service.transportChain();
    untrusted.apply(document, false);
    for (auto it = book.entryIps().begin(); it != book.entryIps().end(); ++it)
        for (const QString& ip : it.value())
            check(before.value(it.key()).contains(ip), "untrusted added an entry address");
    for (const QString& name : untrusted.service.transportChain())
        check(chainBefore.contains(name), "untrusted added a transport");
    // The base document names no servers, so a server found here can only have come from the
    // mirror.
    check(untrusted.service.servers().isEmpty(), "untrusted set servers");
    query(untrusted.service);
    return 0;
}
