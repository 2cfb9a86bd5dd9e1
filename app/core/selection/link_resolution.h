#pragma once

#include "core/async/scheduler.h"
#include "core/engine/tunnel_options.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace velk {

class Selection;
struct LiveRoute;

// Where a dial escalates when its own pool is spent.
enum class DialStep { pool, node, chain };

// How a server id becomes the one share link of a dial, in a fixed order of
// rules, and the bridge's other questions of a dial: tunnel options, bypass
// domains, failover links.
class LinkResolution {
public:
    static constexpr Millis kFetchBudget = 8000;
    static constexpr Millis kFetchWait = 2000;
    static constexpr Millis kRapidFetchWait = 300;
    static constexpr Millis kRapidWindow = 30'000;
    static constexpr Millis kLeadFailedFor = 600'000;
    static constexpr int kMaxFailoverLinks = 10;
    static constexpr int kCredentialDialsWithoutTraffic = 3;

    explicit LinkResolution(Selection& selection)
        : m_s(selection) {}

    QCoro::Task<QString> resolveLink(QString id);
    TunnelOptions resolveTunnelOptions();
    QStringList resolveBypassDomains();
    QCoro::Task<QStringList> resolveFailoverLinks(QString id);

    QString baseLinkFor(const QString& node, bool quiet = false);
    int tierPortFor(const QString& node) const;
    QString rotateFingerprint(const QString& link);
    bool udpPrimaryDial();
    // Hysteria2 failed in this episode or recently: a UDP-first dial is not made.
    bool udpPrimaryCharged();
    bool stickyLastGoodLeads(const QString& node, const QStringList& entries) const;
    QStringList dialableGroupMembers(const QStringList& members);

    QString unbenchedEndpoint(const QString& key, const QString& host,
                              const QStringList& candidates);
    static QString deviceEndpointKey(const QString& credential, const QString& deviceId);
    static QString leadCandidate(const QStringList& chain, const QSet<QString>& tried,
                                 const QSet<QString>& recentlyDead, const QString& remembered);
    // The first usable live route for node; logs every skipped one.
    std::optional<LiveRoute> serverLeadRoute(const QString& node);
    static QString leadKey(const QString& transport, const QString& address);
    static DialStep dialStepFor(const std::optional<QString>& other, const QStringList& otherPool,
                                const QString& node, bool forced, const QStringList& pool);
    static QStringList orderChainForDevice(const QStringList& chain,
                                           const QSet<QString>& recentlyDead,
                                           const QString& remembered);
    QString narrowProbeCandidate(const QStringList& order, const QString& node);

private:
    QCoro::Task<QString> resolveLinkSteps(QString id);
    QCoro::Task<void> refreshConfig(bool rapid);
    QCoro::Task<bool> fetchAndNote();
    void logConfigOutcome(bool ok, Millis elapsed);
    void fillRouteIps(const QString& node);
    QString cdnAnswer(const QString& link, const QString& node);

    // The steps of a dial, in the order resolveLink takes them.
    bool countDialAndSpotRapidRetry();
    void resetRecordsForNewDial();
    std::optional<QString> linkForUsableOperatorPin(const QString& id);
    std::optional<QString> linkForForcedCdnAsRequested(const QString& id);
    void leaveCdnRecordToCdnSteps();
    void suspendCredentialDialingWithoutTraffic();
    QCoro::Task<QString> bestNodeElseHk1();
    QCoro::Task<QString> rotatedGroupMemberElseBestNode(QString id);
    std::optional<QString> linkForRememberedLead(const QString& lead, const QString& node);
    std::optional<QString> linkForLiveRouteLead(const QString& node);
    bool takeForcedChainEscalation();
    // Moves node and entries to another server, or answers with a transport of
    // the chain.
    std::optional<QString> escalateToOtherNodeElseChain(const std::optional<QString>& other,
                                                        bool forced, const QStringList& chain,
                                                        const QSet<QString>& dead, QString& node,
                                                        QStringList& entries);
    // The walk rank of node's direct path.
    Millis directRank(const QString& node);
    // The chain in walk order: the first ready member, else a narrowed probe.
    std::optional<QString> walkChain(const QStringList& chain, const QSet<QString>& dead,
                                     const QString& node);
    // A ready chain member dialled here less recently than node's direct path (or never),
    // while that path was dialled already.
    std::optional<QString> chainMemberBeforeDirectPath(const QStringList& chain,
                                                       const QSet<QString>& dead,
                                                       const QString& node);
    std::optional<QString> linkForFirstReadyChainTransport(const QStringList& order,
                                                           const QString& node);
    std::optional<QString> linkForNarrowedProbe(const QStringList& order, const QString& node);
    QStringList rearmExhaustedChain(const QString& node);
    void rearmChain();
    QString entryAddressFor(const QString& node, const QStringList& entries,
                            const QStringList& live);
    void logBenchedEntryDialedAnyway(const QString& ip, const QStringList& live);
    QString linkForEntryAddress(const QString& node, const QStringList& entries);

    Selection& m_s;
};

} // namespace velk
