#pragma once

#include "core/async/liveness.h"
#include "core/async/scheduler.h"
#include "core/net/http.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace velk {

class ConnectLog;
class ProbeRxMeter;
class ProbeState;

// Where the payload checks go: the payload host and the address literals that serve it
// without a resolver.
struct PayloadTargets {
    QString host;
    QStringList pinnedAddresses;
};

// Real payload through the tunnel: a timed 64 KiB download from the payload host (retried
// on pinned addresses when the name does not resolve) and, for CDN dials, a 16 KiB upload
// whose byte count the server must confirm. The checks write `lastPayloadRate` and
// `payloadFailReason` and charge the probe meter before their traffic.
class PayloadChecks {
public:
    static constexpr qint64 kDownloadBytes = 65'536;
    static constexpr qint64 kPassBytes = 58'982; // 90 % of the download, rounded up
    static constexpr qint64 kUploadBytes = 16'384;
    static constexpr Millis kDialBudget = 6000;
    static constexpr Millis kReadBudget = 6000;
    static constexpr Millis kRescueBudget = 13'000;
    static constexpr Millis kUploadBudget = 6000;
    static constexpr Millis kUploadDrain = 2000;

    struct Deps {
        NetworkSeam& net;
        Scheduler& scheduler;
        ProbeState& probe;
        ProbeRxMeter& meter;
        ConnectLog& log;
        std::function<PayloadTargets()> targets;
    };
    explicit PayloadChecks(Deps deps);

    // The download with the pinned rescue.
    QCoro::Task<bool> payloadArrives();
    // One download attempt; with a pinned address the TCP connection goes there while TLS
    // still names the payload host.
    QCoro::Task<bool> payloadArrivesVia(std::optional<QString> pinned);
    QCoro::Task<bool> uploadPayloadArrives();

    static QUrl downloadUrl(const QString& host);
    static QUrl uploadUrl(const QString& host);

private:
    Deps m_deps;
    Liveness m_liveness;
};

} // namespace velk
