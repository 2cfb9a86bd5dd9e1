#include "core/evidence/engine_ring_reader.h"

#include "core/evidence/dead_dial_lines.h"
#include "core/evidence/dial_scan.h"

#include <QMap>
#include <QVarLengthArray>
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
    // Walks candidates from the end of the text back; the matches of one line are gathered
    // and then taken in text order, line by line from the newest.
    const qsizetype size = text.size();
    qsizetype lineStart = -1;
    qsizetype lineEnd = -1;
    QVarLengthArray<DeadDialMatch, 4> lineMatches; // newest first
    const auto takeLine = [&] {
        QStringView line = text.sliced(lineStart, lineEnd - lineStart);
        if (line.endsWith(u'\r'))
            line.chop(1);
        for (auto it = lineMatches.rbegin(); it != lineMatches.rend(); ++it) {
            const QString address = it->address.toString();
            if (!known.contains(address))
                continue;
            auto at = slot.find(address);
            if (at == slot.end()) {
                at = slot.insert(address, found.size());
                found.append(AddressDialLines{address, {}, {}, {}});
            }
            QList<QStringView>& lines = found[*at].lines;
            if (lines.size() < perAddress) {
                lines.append(line);
                if (lines.size() == perAddress)
                    ++full;
            }
        }
        lineMatches.clear();
        return full == known.size();
    };

    bool stopped = false;
    for (auto candidate = hits.a.crbegin(); candidate != hits.a.crend(); ++candidate) {
        const qsizetype p = *candidate;
        const std::optional<DeadDialMatch> match = deadDialMatchAt(text, p);
        if (!match)
            continue;
        if (lineStart < 0 || p < lineStart) {
            if (!lineMatches.isEmpty() && takeLine()) {
                stopped = true;
                break;
            }
            lineStart = p == 0 ? 0 : text.lastIndexOf(u'\n', p - 1) + 1;
            const qsizetype newline = text.indexOf(u'\n', match->end);
            lineEnd = newline < 0 ? size : newline;
        }
        lineMatches.append(*match);
    }
    if (!stopped && !lineMatches.isEmpty())
        takeLine();

    for (AddressDialLines& entry : found) {
        std::reverse(entry.lines.begin(), entry.lines.end());
        // The oldest kept line decides the cause; every kept line adds its protocol.
        forEachDeadDialMatch(entry.lines.first(), [&](const DeadDialMatch& match) {
            if (entry.cause.isEmpty() && match.address == entry.address)
                entry.cause = match.cause.toString().toLower();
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
