#pragma once

#include "base/result.h"
#include "core/model/transport.h"

#include <QString>
#include <QStringList>
#include <functional>

// VLESS share links: vless://UUID@HOST:PORT?PARAMETERS#NAME. parseShareLink reads one into
// a record; the text-level helpers check and rewrite links without parsing them, keeping
// every byte they do not mean to change.
namespace velk {

struct ParsedShareLink {
    QString uuid;
    QString server; // the host as written (IPv6 without brackets)
    int port = 443;
    QString flow;
    QString sni;
    QString fingerprint;
    QString publicKey;
    QString shortId;
    QString security;
    QString transport;
    QString path;
    QString hostHeader;

    // The link's security is Reality (its default), the transport of that name.
    bool hasRealitySecurity() const { return security == transportName(Transport::Reality); }

    friend bool operator==(const ParsedShareLink&, const ParsedShareLink&) = default;
};

struct ShareLinkFormatError {
    QString message;
    QString source; // the link as given
};

// A duplicated query parameter is read from its first occurrence (the one withFingerprint
// rewrites).
Result<ParsedShareLink, ShareLinkFormatError> parseShareLink(const QString& link);

// Trimmed and lower-cased when it is a known TLS client fingerprint, else "chrome".
QString safeFingerprint(const QString& fingerprint);

// Cheap shape test: "vless://", non-empty user info, a host, ":" and a digit.
bool isValidVlessLink(const QString& link);
// The link with its user info replaced; unchanged when the uuid is empty or the shape is off.
QString withUuid(const QString& link, const QString& uuid);
// The link with its "fp" parameter set (appended when absent); unchanged without a query.
QString withFingerprint(const QString& link, const QString& fingerprint);
// Index of a parameter named exactly "fp" at or after `start`, or -1.
qsizetype paramIndex(const QString& text, qsizetype start);
// The link with host and port replaced (an empty host keeps the link's own).
QString shareLinkWithEndpoint(const QString& link, const QString& host, int port);
// The link aimed at a CDN front: "sni" and "host" set to the CDN host name, the URI host
// replaced by the connect address (or the host name when no address is given).
QString shareLinkForCdnEndpoint(const QString& link, const QString& cdnHost,
                                const QString& connectAddress);
// The text between the first "@" and the first ":" after it; "" when either is missing.
QString hostOfShareLink(const QString& link);

// Entry addresses of a node, falling back to those of "hk-1".
using EntryLookup = std::function<QStringList(const QString& nodeId)>;
QStringList resolveEntryPool(const QString& nodeId, const EntryLookup& entryIpsFor);

} // namespace velk
