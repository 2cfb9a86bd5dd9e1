#pragma once

#include "base/result.h"
#include "core/async/scheduler.h"
#include "core/state/dial_flags.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <optional>

namespace velk {

// The connect trail: an in-memory, bounded list of short lines written by every part of
// the connection machinery and exported for support. Every line is redacted before it is
// stored; repeats fold into one line; the chatty categories have a queue of their own so
// that they never evict the lines that explain a failure. Nothing is persisted.
class ConnectLog {
public:
    static constexpr std::size_t kSignalCapacity = 180;
    static constexpr std::size_t kFloodedCapacity = 120;
    static constexpr qsizetype kRedactCap = 1 << 20; // UTF-16 code units
    static constexpr const char* kExportFileName = "velk-vpn-logs.txt";

    ConnectLog(Scheduler& scheduler, const DialFlags& dialFlags);
    ConnectLog(const ConnectLog&) = delete;
    ConnectLog& operator=(const ConnectLog&) = delete;

    void add(const QString& text);
    // New fold generation and zero point, then the line "── title ──".
    void mark(const QString& title);
    // A new fold generation without a line (every link resolution starts one).
    void advanceGeneration() { ++m_generation; }
    // Replaces the literal secrets; values shorter than 8 characters are not registered.
    void registerSecrets(const QStringList& values);

    QString redact(const QString& text) const;
    // Every stored line of both queues in sequence order, one per line.
    QString dump() const;
    QString trailSection(const QString& dumpText) const;
    QString engineSection(const QString& engineRing) const;
    static QString engineSpan(const QString& text);

    // The export document: the trail section (when the trail is not blank), then the
    // engine section (when a non-blank ring is given), joined by an empty line. Nothing
    // when neither section exists.
    std::optional<QString> exportDocument(const std::optional<QString>& engineRing) const;
    // Writes the document, flushed, as kExportFileName in folder; answers the file's path.
    static Result<QString, QString> writeExport(const QString& document, const QString& folder);

    std::uint64_t generation() const { return m_generation; }

private:
    struct Line {
        std::uint64_t seq = 0;
        QString firstStamp;
        std::uint64_t generation = 0;
        QString message;
        QString repeatKey;
        QString lastStamp;
        int count = 1;
        std::optional<QString> lastText;
        bool wandered = false;

        QString text() const;
    };

    QString stamp();
    static QString repeatKey(const QString& message);

    Scheduler& m_scheduler;
    const DialFlags& m_dialFlags;
    std::deque<Line> m_signal;
    std::deque<Line> m_flooded;
    std::uint64_t m_nextSeq = 0;
    std::uint64_t m_generation = 0;
    std::optional<Millis> m_epoch;
    QStringList m_known; // longest first
};

} // namespace velk
