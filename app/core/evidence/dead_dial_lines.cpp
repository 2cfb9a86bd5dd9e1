#include "core/evidence/dead_dial_lines.h"

#include <QHash>
#include <array>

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
    if (at + qsizetype(word.size()) > text.size())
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

constexpr std::array<std::u16string_view, 4> kCauses{
    u"i/o timeout", u"connection refused", u"no route to host", u"network is unreachable"};

// The match that begins with "dial " at `at`, if the rest of the pattern follows.
std::optional<DeadDialMatch> matchAt(QStringView text, qsizetype at) {
    qsizetype i = at + 5; // after "dial "
    if (!(hasWordAt(text, i, u"tcp ") || hasWordAt(text, i, u"udp ")))
        return std::nullopt;
    DeadDialMatch match;
    match.protocol = text.sliced(i, 3);
    i += 4;
    const qsizetype addressStart = i;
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
    match.address = text.sliced(addressStart, i - addressStart);
    ++i; // ':'
    const std::optional<qsizetype> portEnd = digitsAt(text, i, 0);
    if (!portEnd)
        return std::nullopt;
    match.port = text.sliced(i, *portEnd - i);
    i = *portEnd;
    if (!hasWordAt(text, i, u": "))
        return std::nullopt;
    i += 2;
    for (const std::u16string_view cause : kCauses) {
        if (hasWordAt(text, i, cause)) {
            match.cause = text.sliced(i, qsizetype(cause.size()));
            match.end = i + qsizetype(cause.size());
            return match;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<DeadDialMatch> deadDialMatchAt(QStringView text, qsizetype at) {
    if (at < 0 || !hasWordAt(text, at, u"dial "))
        return std::nullopt;
    return matchAt(text, at);
}

std::optional<DeadDialMatch> nextDeadDialMatch(QStringView text, qsizetype from) {
    const char16_t* data = text.utf16();
    // The shortest match is "dial tcp 1.1.1.1:1: i/o timeout" (31 characters).
    const qsizetype last = text.size() - 31;
    for (qsizetype i = from; i <= last; ++i) {
        if ((data[i] | 0x20) != u'd')
            continue;
        if ((data[i + 1] | 0x20) != u'i' || (data[i + 2] | 0x20) != u'a' ||
            (data[i + 3] | 0x20) != u'l' || data[i + 4] != u' ')
            continue;
        if (std::optional<DeadDialMatch> match = matchAt(text, i))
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
            out.insert(address, match.cause.toString().toLower());
    });
    return out;
}

QString textFingerprint(QStringView text) {
    // A fixed seed: the fingerprints are compared within the process only, and a fixed
    // seed keeps them independent of Qt's per-process hash seed.
    return QString::number(text.size()) + QLatin1Char(':') + QString::number(qHash(text, 0));
}

} // namespace velk
