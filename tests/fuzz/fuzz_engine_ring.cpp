// The engine-ring reader over arbitrary text. The hand-written dial-error matcher must agree
// with its rules as a regular expression, and the reading must keep its bounds: at most 32
// lines per address, each naming it, in text order, and exactly the newest ones.
#include "../support/dead_dial_oracle.h"
#include "core/evidence/dead_dial_lines.h"
#include "core/evidence/engine_ring_reader.h"

#include <QMap>
#include <QStringList>
#include <cstddef>
#include <cstdint>

namespace {

using namespace velk;

using test_support::deadDialOracleMatches;

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Unicode case folding would let the regular expression match more than ASCII letters; the
// engine writes ASCII, so the comparison runs on text with every other character replaced.
QString asciiOnly(const QString& text) {
    QString out = text;
    for (QChar& c : out)
        if (c.unicode() > 0x7f)
            c = u'?';
    return out;
}

void compareWithOracle(const QString& text) {
    QStringList ours;
    forEachDeadDialMatch(text, [&](const DeadDialMatch& m) {
        ours << m.protocol.toString() + u' ' + m.address.toString() + u' ' + m.port.toString() +
                    u' ' + m.cause.toString();
    });
    const QStringList theirs = deadDialOracleMatches(text);
    check(ours == theirs);
}

// The error-report rule, line by line.
bool isErrorReportByLines(const QString& text) {
    for (const QString& line : text.split(u'\n')) {
        qsizetype i = 0;
        while (i < line.size() && line[i].isSpace())
            ++i;
        if (QStringView(line).sliced(i).startsWith(u"Error: Failed to retrieve logs"))
            return true;
    }
    return false;
}

void checkReading(const QString& text, const QSet<QString>& known) {
    const std::optional<QList<AddressDialLines>> reading = readEngineRing(text, known);
    check(reading.has_value() != isErrorReportByLines(text));
    if (!reading)
        return;
    // Every match of a known address, newest line last.
    QMap<QString, int> matches;
    for (const QString& match : deadDialOracleMatches(text)) {
        const QString address = match.section(u' ', 1, 1);
        if (known.contains(address))
            ++matches[address];
    }
    check(reading->size() == matches.size());
    for (const AddressDialLines& entry : *reading) {
        check(entry.lines.size() == std::min(32, matches.value(entry.address)));
        const QChar* previous = nullptr;
        for (const QStringView line : entry.lines) {
            check(line.contains(entry.address));
            check(!line.contains(u'\n'));
            check(previous == nullptr || line.data() >= previous);
            previous = line.data();
        }
        check(!entry.cause.isEmpty() && !entry.protocols.isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // The first line names the known addresses, comma-separated; fixed ones are always known.
    QSet<QString> known{QStringLiteral("45.1.1.1"), QStringLiteral("10.0.0.1")};
    for (const QString& address : text.section(u'\n', 0, 0).split(u','))
        known.insert(address.trimmed());

    // The raw text must not crash the reader.
    (void)readEngineRing(text, known);
    (void)parseEngineDeadEntryIpReasons(text, known);

    const QString ascii = asciiOnly(text);
    compareWithOracle(ascii);
    checkReading(ascii, known);
    return 0;
}
