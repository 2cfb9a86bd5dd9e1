/*
 * Builds the connect trail and turns it, with the engine's own log, into a shareable document.
 * Incoming text is redacted first, then stamped, and then either folded into the newest line of
 * its queue or appended to it. The two queues share one sequence counter, which dump uses to merge
 * them back into a single order. Stored lines are not redacted again on export, so secrets have to
 * be registered before the lines that may contain them are added; the engine text is redacted only
 * when its section is built. The generation counter and the zero point are shared state that mark
 * resets together.
 */
#include "core/log/connect_log.h"

#include "core/platform/native_path.h"
#include "core/platform/replace_file/replace_file.h"

#include <QDir>
#include <QRegularExpression>
#include <algorithm>
#include <vector>

namespace velk {

namespace {

// One redaction rule. The replacement is literal text around at most one "$1" (capture
// group 1, empty when the group did not take part). A digit-gated rule only replaces
// matches that contain a decimal digit.
struct Rule {
    QRegularExpression pattern;
    QString before;
    QString after;
    bool withGroup = false;
    bool digitGated = false;
};

// Splits the replacement once at its first "$1", so applying a rule only joins literal pieces. For
// "$1=<redacted>" the part before is empty and the part after is "=<redacted>"; for "<mac>" there
// is no group and the whole text is the part before.
Rule makeRule(const char* pattern, const char* replacement, bool caseInsensitive = false,
              bool digitGated = false) {
    Rule r;
    r.pattern = QRegularExpression(QString::fromUtf8(pattern),
                                   caseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                                   : QRegularExpression::NoPatternOption);
    // Compiles the pattern now, so the cost falls on building the table and not on the first text
    // that is matched.
    r.pattern.optimize();
    const QString text = QString::fromUtf8(replacement);
    const qsizetype group = text.indexOf(QLatin1String("$1"));
    r.withGroup = group >= 0;
    r.before = r.withGroup ? text.left(group) : text;
    r.after = r.withGroup ? text.mid(group + 2) : QString();
    r.digitGated = digitGated;
    return r;
}

// Compiled once, on first use; applied in this order.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = [] {
        std::vector<Rule> v;
        // The name must contain a dot, so "lookup failed" stays readable while "lookup a.example:
        // timeout" becomes "lookup <host>: timeout".
        v.push_back(makeRule(R"(\b(dns exchange failed for|lookup|no such host:|resolve)\s+)"
                             R"([A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+\.?)",
                             "$1 <host>", true));
        v.push_back(makeRule(R"(\b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b)", "<mac>"));
        // The whole link goes, up to the next white space: host, parameters and name included. The
        // rule after it is for other URLs and keeps their scheme and host.
        v.push_back(makeRule(R"(\b(?:ss|vless|vmess|trojan|hy2|hysteria2?|tuic)://\S+)", "<link>"));
        v.push_back(makeRule(R"((://)[^/\s:@]+:[^/\s@]+@)", "$1<userinfo>@"));
        // The third part may be empty, so a token that ends in its second dot is covered too.
        v.push_back(makeRule(R"(\beyJ[\w-]+\.[\w-]+\.[\w-]*)", "<jwt>"));
        // Credential headers, whatever their scheme (Basic, Digest, Bearer, ...) or form (a
        // header line, a JSON member): the rest of the line goes.
        v.push_back(makeRule(R"re(\b((?:proxy-)?authorization|(?:set-)?cookie)"?\s*[=:].*)re",
                             "$1: <redacted>", true));
        // The whole RFC 6750 token alphabet, Base64 and URL-safe Base64 included.
        v.push_back(makeRule(R"(\bbearer\s+[A-Za-z0-9._~+/=\-]{8,})", "Bearer <token>", true));
        // A key counts by its ending, so that server_password, pre_shared_key, private_key
        // or obfs_password are caught as well as the bare words.
        // "key: value" counts as much as "key=value" (YAML, headers, Go's %v of a map).
        v.push_back(
            makeRule(R"re("?\b(\w*(?:password|passphrase|secret|key|psk|token)|passwd|pwd)re"
                     R"re(|auth_str|auth|pbk|sid|short_?id|obfs)"?\s*[=:]\s*"[^"]*")re",
                     "$1=<redacted>", true));
        // The same credential names with an unquoted value, which ends at white space or a
        // delimiter. A value that the rule above has already turned into <redacted> matches again
        // here and comes out the same.
        v.push_back(makeRule(R"re(\b(\w*(?:password|passphrase|secret|key|psk|token)|passwd|pwd)re"
                             R"re(|auth_str|auth)"?\s*[=:]\s*[^\s,;&")\]}]+)re",
                             "$1=<redacted>", true));
        // No quote is accepted between the name and the separator, so a JSON member "obfs" that
        // holds an object keeps its opening brace. Its quoted string form is covered by the rule
        // for quoted values.
        v.push_back(makeRule(R"(\b(pbk|sid|short_?id|obfs)\s*[=:]\s*[^\s,;&")\]}]+)",
                             "$1=<redacted>", true));
        v.push_back(makeRule(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4})"
                             R"(-[0-9a-fA-F]{12}\b)",
                             "<uuid>"));
        // Runs before the Base64 rule, whose alphabet contains the hex digits: a 40-digit hash is
        // labelled <hex> here and would otherwise be labelled <b64>.
        v.push_back(makeRule(R"(\b[0-9a-fA-F]{16,}\b)", "<hex>"));
        // The alphabet includes letters and the slash, so a long path of plain words matches as
        // well. The digit gate leaves such a path readable and replaces only runs with at least
        // one digit.
        v.push_back(
            makeRule(R"((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{20,}={0,2})", "<b64>", false, true));
        // Covers the private, link-local and carrier-shared ranges: the second octet runs from 16
        // to 31 after 172 and from 64 to 127 after 100. Public IPv4 addresses do not match and
        // stay in the log.
        v.push_back(makeRule(R"(\b(?:10\.\d{1,3}|192\.168|169\.254|172\.(?:1[6-9]|2\d|3[01]))"
                             R"(|100\.(?:6[4-9]|[7-9]\d|1[01]\d|12[0-7]))\.\d{1,3}\.\d{1,3}\b)",
                             "<private-ip>"));
        return v;
    }();
    return all;
}

bool hasDigit(QStringView text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; });
}

// Walks the matches from left to right and copies the text between them unchanged. The replacement
// is appended as literal text, so a dollar sign or backslash in the captured group has no special
// meaning. The match-by-match walk is what lets the digit gate decide for each match separately.
QString applyRule(const Rule& rule, const QString& in) {
    QRegularExpressionMatchIterator it = rule.pattern.globalMatch(in);
    if (!it.hasNext())
        return in;
    QString out;
    out.reserve(in.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.append(QStringView(in).mid(last, m.capturedStart() - last));
        // A gated match without a digit is copied back as it was. The position still moves past
        // it, so it is not copied a second time with the text that follows.
        if (rule.digitGated && !hasDigit(m.capturedView())) {
            out.append(m.capturedView());
        } else {
            out.append(rule.before);
            if (rule.withGroup) {
                out.append(m.capturedView(1));
                out.append(rule.after);
            }
        }
        last = m.capturedEnd();
    }
    out.append(QStringView(in).mid(last));
    return out;
}

const QString kAdoptedNote = QStringLiteral(
    "(this app process did NOT dial this tunnel — it was already up when the process started, "
    "so the dial-time lines are missing: which node and entry addresses the group was built "
    "from, which transport chain was in force, and what the config refresh said. For those, "
    "reconnect and export again.)");

} // namespace

ConnectLog::ConnectLog(Scheduler& scheduler, const DialFlags& dialFlags)
    : m_scheduler(scheduler)
    , m_dialFlags(dialFlags) {}

// Folds a text into the newest line of its queue when both have the same repeat key and
// generation. "probe: 12 ms" followed by "probe: 15 ms" gives one line with count 2 that shows the
// first text. Because each queue is compared with its own newest line, a signal line in between
// does not break a run of probes.
void ConnectLog::add(const QString& text) {
    static const QRegularExpression flood(QStringLiteral("^(?:tunnel: native says|probe:)"));
    static const QRegularExpression bothEndsMatter(QStringLiteral("^route:"));

    // The key, the comparisons and the stored message all use the redacted text, so no raw text is
    // kept in a line. Only the choice of queue looks at the raw text.
    const QString redacted = redact(text);
    const bool flooded = flood.match(text).hasMatch();
    std::deque<Line>& queue = flooded ? m_flooded : m_signal;
    const QString now = stamp();
    const QString key = repeatKey(redacted);

    if (!queue.empty() && queue.back().repeatKey == key &&
        queue.back().generation == m_generation) {
        Line& line = queue.back();
        ++line.count;
        line.lastStamp = now;
        // Folded lines normally keep just their first text. For routes the newest differing text
        // is kept as well, since the key hides changes in numbers. When the first text returns,
        // the last text is cleared but the wandered flag stays, so the line can still say that
        // something changed in between.
        if (bothEndsMatter.match(redacted).hasMatch()) {
            if (redacted != line.message) {
                line.lastText = redacted;
                line.wandered = true;
            } else {
                line.lastText.reset();
            }
        }
        return;
    }

    Line line;
    // Only a new line takes a number. A folded repeat keeps the position of its first occurrence
    // in the dump.
    line.seq = m_nextSeq++;
    line.firstStamp = now;
    line.lastStamp = now;
    line.generation = m_generation;
    line.message = redacted;
    line.repeatKey = key;
    queue.push_back(std::move(line));
    const std::size_t capacity = flooded ? kFloodedCapacity : kSignalCapacity;
    // Drops the oldest lines of this queue only; the other queue keeps its own contents and limit.
    while (queue.size() > capacity)
        queue.pop_front();
}

void ConnectLog::mark(const QString& title) {
    // Both resets come before the add. The new generation keeps the title from folding into an
    // equal title just before it, and the new zero point makes the title read +0.0s. Older lines
    // keep the stamps they had, so stamps can fall from one line to the next in a dump.
    ++m_generation;
    m_epoch = m_scheduler.now();
    add(QStringLiteral("── ") + title + QStringLiteral(" ──"));
}

// The list replaces the earlier one and applies to later redactions only. Length is measured after
// trimming, and duplicates are dropped.
void ConnectLog::registerSecrets(const QStringList& values) {
    QStringList known;
    for (const QString& value : values) {
        const QString trimmed = value.trimmed();
        if (trimmed.size() >= 8 && !known.contains(trimmed))
            known << trimmed;
    }
    // Longest first, so that a value containing another is replaced whole. With "abcdefgh" and
    // "abcdefghij" registered, replacing the shorter one first would leave "<secret>ij" in the
    // text.
    std::stable_sort(known.begin(), known.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    m_known = known;
}

// Elapsed time since the zero point, on the monotonic clock so that a wall-clock jump never
// gives a negative or skewed stamp. Tenths are rounded half up on whole milliseconds
// (1050 ms → +1.1s, 1049 ms → +1.0s), exact for every value, unlike rounding a double.
QString ConnectLog::stamp() {
    const Millis now = m_scheduler.now();
    // Without an earlier mark, the first line added sets the zero point and reads +0.0s.
    if (!m_epoch)
        m_epoch = now;
    const Millis elapsed = std::max<Millis>(0, now - *m_epoch);
    const Millis tenths = (elapsed + 50) / 100;
    return QStringLiteral("+%1.%2s").arg(tenths / 10).arg(tenths % 10);
}

// Each number, with one optional decimal part, becomes a single "#", so "took 12.5 ms" and "took 9
// ms" share a key. A dotted IPv4 address becomes "#.#", which means that lines differing only in
// such an address fold too.
QString ConnectLog::repeatKey(const QString& message) {
    static const QRegularExpression numbers(QStringLiteral("\\d+(?:\\.\\d+)?"));
    QString key = message;
    return key.replace(numbers, QStringLiteral("#"));
}

// Secrets and rules go first and the cap last: a cut made before them could leave the head
// of a secret or token that no longer matches, and that head would be shared.
QString ConnectLog::redact(const QString& text) const {
    QString out = text;
    // Literal secrets go before the patterns, because a pattern that replaced part of a secret
    // would leave a remainder that no longer equals the registered value.
    for (const QString& secret : m_known)
        out.replace(secret, QStringLiteral("<secret>"));
    for (const Rule& rule : rules())
        out = applyRule(rule, out);
    if (out.size() > kRedactCap) {
        qsizetype keep = kRedactCap;
        // If the last unit kept is the first half of a surrogate pair, it is dropped too, so the
        // cut does not leave half a character. The marker is added after the cut, so a truncated
        // result is slightly longer than the cap.
        if (out.at(kRedactCap - 1).isHighSurrogate())
            keep = kRedactCap - 1;
        out.truncate(keep);
        out += QStringLiteral("\n… [truncated for sharing]");
    }
    return out;
}

// A single line reads "+1.0s text", and a folded one "+1.0s→+3.0s text ×4". With a differing last
// text it reads "+1.0s first ×4 → by +3.0s: last". That form is tested before the wandered flag,
// which is also set while a last text is present.
QString ConnectLog::Line::text() const {
    const QString times = QString::number(count);
    if (count == 1)
        return firstStamp + QLatin1Char(' ') + message;
    if (lastText)
        return firstStamp + QLatin1Char(' ') + message + QStringLiteral(" ×") + times +
               QStringLiteral(" → by ") + lastStamp + QStringLiteral(": ") + *lastText;
    const QString head = firstStamp + QStringLiteral("→") + lastStamp + QLatin1Char(' ') + message +
                         QStringLiteral(" ×") + times;
    return wandered ? head + QStringLiteral(" (changed and came back)") : head;
}

QString ConnectLog::dump() const {
    std::vector<const Line*> all;
    all.reserve(m_signal.size() + m_flooded.size());
    for (const Line& l : m_signal)
        all.push_back(&l);
    for (const Line& l : m_flooded)
        all.push_back(&l);
    // Sequence numbers are unique across both queues, so the order is fully determined even though
    // this sort is not stable.
    std::sort(all.begin(), all.end(), [](const Line* a, const Line* b) { return a->seq < b->seq; });
    QStringList texts;
    texts.reserve(qsizetype(all.size()));
    for (const Line* l : all)
        texts << l->text();
    return texts.join(QLatin1Char('\n'));
}

// Adds the heading, and the note only when the tunnel was adopted and this process has not dialed
// one. The text is used as given, without redaction, so it should come from dump.
QString ConnectLog::trailSection(const QString& dumpText) const {
    QString out = QStringLiteral("=== connect trail ===");
    if (m_dialFlags.adoptedLiveTunnel && !m_dialFlags.dialedThisProcess)
        out += QLatin1Char('\n') + kAdoptedNote;
    return out + QLatin1Char('\n') + dumpText;
}

QString ConnectLog::engineSection(const QString& engineRing) const {
    // The span is worked out from the redacted and possibly truncated text, so it describes the
    // lines that are really exported.
    const QString redacted = redact(engineRing);
    const QString span = engineSpan(redacted);
    QString out = QStringLiteral("=== engine ===");
    if (!span.isEmpty())
        out += QLatin1Char('\n') + span;
    return out + QLatin1Char('\n') + redacted;
}

// Describes which period the engine text covers, from the stamps at its line starts. The answer is
// empty when there are none, and a time range is claimed only when the stamps can be sorted
// reliably.
QString ConnectLog::engineSpan(const QString& text) {
    // Multiline mode lets the anchor match at each line start. Only spaces and tabs may come
    // before the stamp, so a match cannot run over from an empty line into the next.
    static const QRegularExpression stampPattern(
        QStringLiteral("^[ \\t]*(?:(\\d{4})-)?(\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)"),
        QRegularExpression::MultilineOption);

    QStringList stamps;
    QStringList yearless;
    QRegularExpressionMatchIterator it = stampPattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart(1) >= 0) {
            stamps << m.captured(1) + QLatin1Char('-') + m.captured(2);
        } else {
            stamps << m.captured(2);
            yearless << m.captured(2);
        }
    }
    if (stamps.isEmpty())
        return {};

    // The sorted copy serves the range, while stamps stays in text order for the fallback wording.
    // Sorting as text equals sorting by time only because the fields have fixed width and run from
    // the largest unit to the smallest.
    QStringList distinct = stamps;
    distinct.sort();
    distinct.removeDuplicates();
    if (distinct.size() == 1)
        return QStringLiteral("(engine ring: one timestamp, ") + distinct.first() +
               QLatin1Char(')');

    const auto startsWith = [&](const char* prefix) {
        return std::any_of(yearless.begin(), yearless.end(),
                           [&](const QString& s) { return s.startsWith(QLatin1String(prefix)); });
    };
    // Without a year, "01-01 00:00:03" sorts before "12-31 23:59:58" although it may come after
    // it. Finding both months among the yearless stamps is taken as a crossing of the new year.
    const bool crossesNewYear = startsWith("12-") && startsWith("01-");
    // Some stamps have a year and some do not; compared as text, a year would be set against a
    // month.
    const bool mixed = !yearless.isEmpty() && yearless.size() != stamps.size();

    // The divider that logcat prints between its buffers tells a device log from the engine's own
    // ring.
    const QString tail =
        text.contains(QLatin1String("--------- beginning of"))
            ? QStringLiteral("log buffers SURVIVE app and service restarts, and logcat prints "
                             "its `crash` buffer FIRST, so the oldest thing on the device is "
                             "routinely the first thing here — including any \"beginning of "
                             "crash\" block")
            : QStringLiteral("this ring is the engine's own and can outlive a single session, "
                             "so lines above may belong to an earlier run");

    if (!crossesNewYear && !mixed)
        return QStringLiteral("(engine ring spans ") + distinct.first() + QStringLiteral(" … ") +
               distinct.last() + QStringLiteral(" — ") + tail + QLatin1Char(')');
    return QStringLiteral("(engine ring: ") + QString::number(distinct.size()) +
           QStringLiteral(" distinct timestamps, ") + stamps.first() +
           QStringLiteral(" first in the text and ") + stamps.last() +
           QStringLiteral(" last — they cannot be put in TIME order here (no year on them, and "
                          "the ring either crosses 1 January or mixes two stamp formats); ") +
           tail + QLatin1Char(')');
}

std::optional<QString> ConnectLog::exportDocument(const std::optional<QString>& engineRing) const {
    QStringList sections;
    const QString trail = dump();
    if (!trail.trimmed().isEmpty())
        sections << trailSection(trail);
    if (engineRing && !engineRing->trimmed().isEmpty())
        sections << engineSection(*engineRing);
    if (sections.isEmpty())
        return std::nullopt;
    return sections.join(QStringLiteral("\n\n"));
}

// Written to a private temporary file that is moved into place: in a shared temporary
// folder a file or link planted under the export's name is replaced, never written through.
Result<QString, QString> ConnectLog::writeExport(const QString& document, const QString& folder) {
    // This path serves only the answer and the error text; the write itself takes the folder and
    // the file name separately.
    const QString path = QDir(folder).filePath(QLatin1String(kExportFileName));
    // The view passed below points into these bytes, so they are held in a variable for the length
    // of the call.
    const QByteArray bytes = document.toUtf8();
    auto written = replaceFile(toNativePath(folder), kExportFileName,
                               std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!written)
        return fail(QStringLiteral("cannot write %1: %2")
                        .arg(path, QString::fromStdString(written.error())));
    return path;
}

} // namespace velk
