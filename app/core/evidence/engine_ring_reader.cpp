#include "core/evidence/engine_ring_reader.h"

#include "core/evidence/dead_dial_lines.h"

#include <QMap>
#include <algorithm>

namespace velk {

bool isEngineErrorReport(QStringView text) {
    static const QString marker = QStringLiteral("Error: Failed to retrieve logs");
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
        qsizetype i = at;
        while (i > 0 && text[i - 1] != u'\n' && text[i - 1].isSpace())
            --i;
        if (i == 0 || text[i - 1] == u'\n')
            return true;
    }
    return false;
}

std::optional<QList<AddressDialLines>> readEngineRing(QStringView text, const QSet<QString>& known,
                                                      int perAddress) {
    if (isEngineErrorReport(text))
        return std::nullopt;
    QList<AddressDialLines> found;
    if (known.isEmpty() || perAddress <= 0)
        return found;

    QMap<QString, qsizetype> slot; // address -> index in found
    qsizetype full = 0;
    qsizetype end = text.size();
    for (;;) {
        const qsizetype start = end == 0 ? 0 : text.lastIndexOf(u'\n', end - 1) + 1;
        QStringView line = text.sliced(start, end - start);
        if (line.endsWith(u'\r'))
            line.chop(1);
        forEachDeadDialMatch(line, [&](const DeadDialMatch& match) {
            const QString address = match.address.toString();
            if (!known.contains(address))
                return;
            auto it = slot.find(address);
            if (it == slot.end()) {
                it = slot.insert(address, found.size());
                found.append(AddressDialLines{address, {}, {}, {}});
            }
            QList<QStringView>& lines = found[*it].lines;
            if (lines.size() < perAddress) {
                lines.append(line);
                if (lines.size() == perAddress)
                    ++full;
            }
        });
        if (full == known.size() || start == 0)
            break;
        end = start - 1;
    }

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
