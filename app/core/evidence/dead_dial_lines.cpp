#include "core/evidence/dead_dial_lines.h"

#include <QHash>
#include <string_view>

namespace velk {

namespace {

constexpr char16_t lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c;
}

constexpr bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Whether `text` holds `word` (lower-case ASCII) at `at`, ignoring case.
bool hasWordAt(QStringView text, qsizetype at, std::u16string_view word) {
    if (at < 0 || at + qsizetype(word.size()) > text.size())
        return false;
    const char16_t* p = text.utf16() + at;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(p[i]) != word[i])
            return false;
    return true;
}

// One to `max` digits at `at` (0 for no limit); returns the position after them, or
// nothing when there is no digit or more digits follow than allowed.
std::optional<qsizetype> digitsAt(QStringView text, qsizetype at, qsizetype max) {
    qsizetype i = at;
    while (i < text.size() && isDigit(text[i].unicode()) && (max == 0 || i - at < max))
        ++i;
    if (i == at || (i < text.size() && isDigit(text[i].unicode())))
        return std::nullopt;
    return i;
}

struct CauseText {
    std::u16string_view text; // lower case
    DialCause kind;
};

// Right after "<port>: ": the engine's dial time-out, and the bare forms older runtimes wrote.
constexpr CauseText kBareCauses[] = {
    {u"i/o timeout", DialCause::Timeout},
    {u"connection refused", DialCause::Refused},
    {u"no route to host", DialCause::NoRoute},
    {u"network is unreachable", DialCause::NetUnreachable},
};

// After "connect: " or "connectex: ": the system's message, in English. Windows ends its
// sentences with a full stop, which is left out here.
constexpr CauseText kSystemCauses[] = {
    {u"connection refused", DialCause::Refused},
    {u"connection timed out", DialCause::OsTimeout},
    {u"no route to host", DialCause::NoRoute},
    {u"network is unreachable", DialCause::NetUnreachable},
    {u"no connection could be made because the target machine actively refused it",
     DialCause::Refused},
    {u"a connection attempt failed because the connected party did not properly respond after "
     u"a period of time",
     DialCause::OsTimeout},
    {u"a socket operation was attempted to an unreachable host", DialCause::NoRoute},
    {u"a socket operation was attempted to an unreachable network", DialCause::NetUnreachable},
};

constexpr std::u16string_view kResetCalls[] = {u"read: ", u"write: ", u"wsarecv: ", u"wsasend: "};
constexpr std::u16string_view kResetTexts[] = {
    u"connection reset by peer", u"an existing connection was forcibly closed by the remote host"};

// The first of `causes` at `at`, setting the match's cause, kind and end.
template <size_t N>
bool takeCause(QStringView text, qsizetype at, const CauseText (&causes)[N], DeadDialMatch& match) {
    for (const CauseText& cause : causes) {
        if (hasWordAt(text, at, cause.text)) {
            match.kind = cause.kind;
            match.end = at + qsizetype(cause.text.size());
            return true;
        }
    }
    return false;
}

// "<IPv4>:<port>: " at `at`; the position after it.
std::optional<qsizetype> addressAt(QStringView text, qsizetype at, DeadDialMatch& match) {
    qsizetype i = at;
    for (int group = 0; group < 4; ++group) {
        const std::optional<qsizetype> after = digitsAt(text, i, 3);
        if (!after)
            return std::nullopt;
        i = *after;
        const char16_t separator = group < 3 ? u'.' : u':';
        if (i >= text.size() || text[i].unicode() != separator)
            return std::nullopt;
        if (group < 3)
            ++i;
    }
    match.address = text.sliced(at, i - at);
    ++i; // ':'
    const std::optional<qsizetype> portEnd = digitsAt(text, i, 0);
    if (!portEnd || !hasWordAt(text, *portEnd, u": "))
        return std::nullopt;
    match.port = text.sliced(i, *portEnd - i);
    return *portEnd + 2;
}

// The cause of a dial error at `at`.
bool dialCauseAt(QStringView text, qsizetype at, DeadDialMatch& match) {
    if (takeCause(text, at, kBareCauses, match))
        return true;
    if (hasWordAt(text, at, u"connectex: ")) {
        const qsizetype from = at + 11;
        if (takeCause(text, from, kSystemCauses, match))
            return true;
        // Another text of the Windows call: the same sentence in the system's language.
        qsizetype end = from;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        if (end == from)
            return false;
        match.kind = DialCause::Unreadable;
        match.end = end;
        return true;
    }
    return hasWordAt(text, at, u"connect: ") && takeCause(text, at + 9, kSystemCauses, match);
}

// The cause of a reset at `at`.
bool resetCauseAt(QStringView text, qsizetype at, DeadDialMatch& match) {
    for (const std::u16string_view call : kResetCalls) {
        if (!hasWordAt(text, at, call))
            continue;
        const qsizetype from = at + qsizetype(call.size());
        for (const std::u16string_view reset : kResetTexts) {
            if (hasWordAt(text, from, reset)) {
                match.kind = DialCause::Reset;
                match.end = from + qsizetype(reset.size());
                return true;
            }
        }
        return false;
    }
    return false;
}

// A local address before the arrow: digits, hex letters, dots, colons and brackets.
bool isLocalAddressChar(char16_t c) {
    const char16_t l = lower(c);
    return isDigit(c) || (l >= u'a' && l <= u'f') || c == u'.' || c == u':' || c == u'[' ||
           c == u']';
}

} // namespace

bool blamesTheAddress(DialCause cause) {
    switch (cause) {
    case DialCause::Timeout:
    case DialCause::Refused:
    case DialCause::OsTimeout:
    case DialCause::Reset:
        return true;
    case DialCause::NoRoute:
    case DialCause::NetUnreachable:
    case DialCause::Unreadable:
        return false;
    }
    return false;
}

QString causeName(const DeadDialMatch& match) {
    switch (match.kind) {
    case DialCause::Timeout:
        return QStringLiteral("i/o timeout");
    case DialCause::Refused:
        return QStringLiteral("connection refused");
    case DialCause::OsTimeout:
        return QStringLiteral("connection timed out");
    case DialCause::Reset:
        return QStringLiteral("connection reset by peer");
    case DialCause::NoRoute:
        return QStringLiteral("no route to host");
    case DialCause::NetUnreachable:
        return QStringLiteral("network is unreachable");
    case DialCause::Unreadable:
        break;
    }
    return match.cause.sliced(11).toString(); // after "connectex: "
}

std::optional<DeadDialMatch> deadDialMatchAround(QStringView text, qsizetype anchor) {
    // "tcp " or "udp " ends at anchor + 1, after "dial ", "read " or "write ".
    const qsizetype protocolAt = anchor - 2;
    const bool tcp = hasWordAt(text, protocolAt, u"tcp ");
    if (!tcp && !hasWordAt(text, protocolAt, u"udp "))
        return std::nullopt;
    DeadDialMatch match;
    match.protocol = text.sliced(protocolAt, 3);
    qsizetype i = anchor + 2;
    if (hasWordAt(text, protocolAt - 5, u"dial ")) {
        match.begin = protocolAt - 5;
        const std::optional<qsizetype> after = addressAt(text, i, match);
        if (!after || !dialCauseAt(text, *after, match))
            return std::nullopt;
        match.cause = text.sliced(*after, match.end - *after);
        return match;
    }
    if (!tcp)
        return std::nullopt;
    if (hasWordAt(text, protocolAt - 5, u"read "))
        match.begin = protocolAt - 5;
    else if (hasWordAt(text, protocolAt - 6, u"write "))
        match.begin = protocolAt - 6;
    else
        return std::nullopt;
    const qsizetype localAt = i;
    while (i < text.size() && isLocalAddressChar(text[i].unicode()))
        ++i;
    if (i == localAt || !hasWordAt(text, i, u"->"))
        return std::nullopt;
    const std::optional<qsizetype> after = addressAt(text, i + 2, match);
    if (!after || !resetCauseAt(text, *after, match))
        return std::nullopt;
    match.cause = text.sliced(*after, match.end - *after);
    return match;
}

std::optional<DeadDialMatch> nextDeadDialMatch(QStringView text, qsizetype from) {
    const char16_t* data = text.utf16();
    // The "p" of "dial tcp " is seven characters after the match begins.
    for (qsizetype i = from + 7; i + 1 < text.size(); ++i) {
        if ((data[i] | 0x20) != u'p' || data[i + 1] != u' ')
            continue;
        std::optional<DeadDialMatch> match = deadDialMatchAround(text, i);
        if (match && match->begin >= from)
            return match;
    }
    return std::nullopt;
}

QMap<QString, QSet<QString>> parseEngineDeadEntryIpProtocols(QStringView text,
                                                             const QSet<QString>& addresses) {
    QMap<QString, QSet<QString>> out;
    if (text.isEmpty() || addresses.isEmpty())
        return out;
    forEachDeadDialMatch(text, [&](const DeadDialMatch& match) {
        const QString address = match.address.toString();
        if (addresses.contains(address))
            out[address].insert(match.protocol.toString().toLower());
    });
    return out;
}

QMap<QString, QString> parseEngineDeadEntryIpReasons(QStringView text,
                                                     const QSet<QString>& addresses) {
    QMap<QString, QString> out;
    if (text.isEmpty() || addresses.isEmpty())
        return out;
    forEachDeadDialMatch(text, [&](const DeadDialMatch& match) {
        const QString address = match.address.toString();
        if (addresses.contains(address) && !out.contains(address))
            out.insert(address, causeName(match));
    });
    return out;
}

QString textFingerprint(QStringView text) {
    // A fixed seed: the fingerprints are compared within the process only, and a fixed
    // seed keeps them independent of Qt's per-process hash seed.
    return QString::number(text.size()) + QLatin1Char(':') + QString::number(qHash(text, 0));
}

} // namespace velk
