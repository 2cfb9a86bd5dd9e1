#include "core/evidence/engine_ring_reader.h"

#include "core/evidence/dead_dial_lines.h"
#include "core/evidence/dial_scan.h"

#include <QMap>
#include <algorithm>
#include <string_view>

namespace velk {

namespace {

// Whether one of the places where the marker may begin starts a report line.
bool anyErrorReportAt(QStringView text, const QList<qsizetype>& places) {
    static constexpr std::u16string_view marker = u"Error: Failed to retrieve logs";
    const char16_t* data = text.utf16();
    for (const qsizetype at : places) {
        if (text.size() - at < qsizetype(marker.size()) ||
            std::u16string_view(data + at, marker.size()) != marker)
            continue;
        qsizetype p = at;
        while (p > 0 && data[p - 1] != u'\n' && QChar(data[p - 1]).isSpace())
            --p;
        if (p == 0 || data[p - 1] == u'\n')
            return true;
    }
    return false;
}

} // namespace

bool isEngineErrorReport(QStringView text) {
    return anyErrorReportAt(
        text, scanPairs(text.utf16(), text.size(), kErrorReportPair, kErrorReportPair).a);
}

std::optional<QList<AddressDialLines>> readEngineRing(QStringView text, const QSet<QString>& known,
                                                      int perAddress) {
    // One pass finds both the places where a dial error may begin and those where the
    // error-report marker may.
    const PairHits hits = scanPairs(text.utf16(), text.size(), kDialPair, kErrorReportPair);
    if (anyErrorReportAt(text, hits.b))
        return std::nullopt;
    QList<AddressDialLines> found;
    if (known.isEmpty() || perAddress <= 0)
        return found;

    QMap<QString, qsizetype> slot; // address -> index in found
    qsizetype full = 0;
    // Takes the matches of one line in text order; true once every known address is full.
    const auto takeLine = [&](QStringView line) {
        forEachDeadDialMatch(line, [&](const DeadDialMatch& match) {
            const QString address = match.address.toString();
            if (!known.contains(address))
                return;
            auto at = slot.find(address);
            if (at == slot.end()) {
                at = slot.insert(address, found.size());
                found.append(AddressDialLines{address, {}, {}, DialCause::Timeout, {}});
            }
            QList<QStringView>& lines = found[*at].lines;
            if (lines.size() < perAddress) {
                lines.append(line);
                if (lines.size() == perAddress)
                    ++full;
            }
        });
        return full == known.size();
    };

    // Walks the places from the end of the text back; the first one of a line that holds a
    // match has the whole line read, and the line's other places are passed over.
    qsizetype lineStart = text.size() + 1;
    for (auto candidate = hits.a.crbegin(); candidate != hits.a.crend(); ++candidate) {
        const qsizetype p = *candidate;
        if (p >= lineStart || !deadDialMatchAround(text, p))
            continue;
        lineStart = p == 0 ? 0 : text.lastIndexOf(u'\n', p - 1) + 1;
        const qsizetype newline = text.indexOf(u'\n', p);
        QStringView line =
            text.sliced(lineStart, (newline < 0 ? text.size() : newline) - lineStart);
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (takeLine(line))
            break;
    }

    for (AddressDialLines& entry : found) {
        std::reverse(entry.lines.begin(), entry.lines.end());
        // The oldest kept line decides the cause; every kept line adds its protocol.
        forEachDeadDialMatch(entry.lines.first(), [&](const DeadDialMatch& match) {
            if (entry.cause.isEmpty() && match.address == entry.address) {
                entry.cause = causeName(match);
                entry.kind = match.kind;
            }
        });
        for (const QStringView line : std::as_const(entry.lines))
            forEachDeadDialMatch(line, [&](const DeadDialMatch& match) {
                if (match.address == entry.address)
                    entry.protocols.insert(match.protocol.toString().toLower());
            });
    }
    return found;
}

} // namespace velk
