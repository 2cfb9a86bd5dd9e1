// Feeds arbitrary text to the connect log: lines, redaction (all 13 rules and literal
// secrets) and the engine-ring span note. Sanitizers catch what a crash would not.
#include "core/async/fake_scheduler.h"
#include "core/log/connect_log.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log(scheduler, flags);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The first line's words are registered as secrets.
    log.registerSecrets(lines.value(0).split(QLatin1Char(' ')));
    for (const QString& line : lines) {
        log.add(line);
        scheduler.advance(37);
        if (line.startsWith(QLatin1String("mark")))
            log.mark(line.mid(4));
    }
    const QString redacted = log.redact(text);
    for (qsizetype i = 0; i + 1 < redacted.size(); ++i)
        if (redacted.at(i).isHighSurrogate() && !redacted.at(i + 1).isLowSurrogate() &&
            text.size() > ConnectLog::kRedactCap)
            __builtin_trap(); // the cap split a pair
    (void)ConnectLog::engineSpan(text);
    (void)log.exportDocument(text);
    return 0;
}
