#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace velk {

class Selection;
struct CdnFront;

// Which CDN front and connect address a dial uses, the region and tier in its path, and
// whether the engine's outbound group rather than the app owns the choice of endpoint.
class CdnLinks {
public:
    explicit CdnLinks(Selection& selection)
        : m_s(selection) {}

    // Records the dial's CDN host and key whenever it answers a link.
    QString pickCdnLink(bool strict = false);
    static QStringList cdnConnectChoices(const CdnFront& front);
    static QString cdnEndpointKey(const QString& host, const QString& address);
    bool cdnEndpointPenalized(const QString& key);
    // Some front endpoint other than key is not benched: a failure of key is the front's.
    bool otherFrontEndpointOpen(const QString& key);
    // A strict pick would answer a link: some front endpoint is not benched.
    bool strictPickPossible();
    QString regionCdnLink(const QString& link, const QString& serverId) const;
    QString cdnLinkWithDeviceUuid(const QString& link) const;
    // The CDN member of the engine group; never changes the dial record.
    QString cdnGroupMemberLink();
    bool crossTransportGroupActive();

    static bool groupOwnsChoice(bool memberExists, const QStringList& candidates,
                                const QString& active, const QSet<QString>& traceMembers);
    static bool traceAddsAmbiguity(const QSet<QString>& traceMembers, const QString& active);

private:
    Selection& m_s;
};

} // namespace velk
