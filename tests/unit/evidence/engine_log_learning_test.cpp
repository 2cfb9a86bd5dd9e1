// Engine-log learning: the dial-error matcher over lines in the engine's own formats, the
// two-readings rule, benching and what is reported.
#include "core/evidence/dead_dial_lines.h"
#include "core/evidence/dial_scan.h"
#include "dead_dial_oracle.h"
#include "evidence_fixture.h"

#include <random>

namespace velk::test_support {
namespace {

const QString A = QStringLiteral("45.1.1.1");
const QString B = QStringLiteral("45.1.1.2");
const QString M = QStringLiteral("51.2.2.1");

// One engine line as the engine writes it (time stamp, level, connection id, tag).
QString engineLine(int second, const QString& message, const QString& level = "ERROR") {
    // The second changes the time, the connection id and the duration, so two different seconds
    // give two different lines. 61 becomes 10:01:01 with id 3000061. The message is filled in
    // last, so a percent sign in it is not taken for a placeholder.
    return QStringLiteral("+0000 2026-01-05 10:%1:%2 %3 [%4 %5ms] %6")
        .arg(second / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(second % 60, 2, 10, QLatin1Char('0'))
        .arg(level)
        .arg(3'000'000 + second)
        .arg(second % 900)
        .arg(message);
}

QString dialLine(int second, const QString& address, const QString& cause = "i/o timeout",
                 const QString& network = "tcp") {
    // The port is always 443. Tests vary the address, the cause and the network, since those
    // decide what is learned.
    return engineLine(
        second,
        QStringLiteral("outbound/vless[proxy]: dial %1 %2:443: %3").arg(network, address, cause));
}

QString ringOf(const QStringList& lines) {
    // Ends the last line with a line break as well, so that each line in the ring is complete.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Joins the parts of each match as they stand in the text, without lower-casing, so the table can
// check exactly what was captured.
QStringList matchesOf(const QString& text) {
    QStringList out;
    forEachDeadDialMatch(text, [&](const DeadDialMatch& m) {
        out << QStringLiteral("%1 %2 %3 %4").arg(m.protocol, m.address, m.port, m.cause);
    });
    return out;
}

// An empty list of matches marks a near miss. More than one entry means that the matcher goes on
// after its first hit in a line.
struct LineCase {
    const char* line;
    QStringList matches; // "protocol address port cause" as written
};

TEST(DeadDialLines, MatchesTheEngineDialErrorsAndNoNearMiss) {
    const LineCase cases[] = {
        {"+0000 2026-01-05 10:00:01 ERROR [3000001 12ms] outbound/vless[proxy]: dial tcp "
         "45.1.1.1:443: i/o timeout",
         {"tcp 45.1.1.1 443 i/o timeout"}},
        {"+0300 2026-01-05 10:00:02 ERROR [3000002 0ms] connection: open outbound connection: "
         "dial udp 45.1.1.2:8443: connection refused",
         {"udp 45.1.1.2 8443 connection refused"}},
        {"ERROR [1 0ms] outbound/hysteria2[hy2]: DIAL UDP 45.1.1.1:443: No Route To Host",
         {"UDP 45.1.1.1 443 No Route To Host"}},
        {"WARN dial tcp 10.0.0.1:1: network is unreachable",
         {"tcp 10.0.0.1 1 network is unreachable"}},
        // The pattern is not anchored: a word that ends in "dial" and a longer cause match.
        {"ERROR redial tcp 45.1.1.1:443: i/o timeouts", {"tcp 45.1.1.1 443 i/o timeout"}},
        {"ERROR dial tcp 999.1.1.1:65536: i/o timeout", {"tcp 999.1.1.1 65536 i/o timeout"}},
        {"ERROR dial tcp 45.1.1.1:443: i/o timeout; fallback dial udp 45.1.1.2:443: connection "
         "refused",
         {"tcp 45.1.1.1 443 i/o timeout", "udp 45.1.1.2 443 connection refused"}},
        // The runtime's wrapped forms, and Windows's sentences without their full stop.
        {"ERROR dial tcp 45.1.1.1:443: connect: connection refused",
         {"tcp 45.1.1.1 443 connect: connection refused"}},
        {"ERROR dial tcp 45.1.1.1:443: connectex: No connection could be made because the target "
         "machine actively refused it.",
         {"tcp 45.1.1.1 443 connectex: No connection could be made because the target machine "
          "actively refused it"}},
        {"ERROR dial tcp 45.1.1.1:443: connectex: Es konnte keine Verbindung hergestellt werden.\r",
         {"tcp 45.1.1.1 443 connectex: Es konnte keine Verbindung hergestellt werden."}},
        {"ERROR read tcp [fe80::1]:51000->45.1.1.1:443: read: connection reset by peer",
         {"tcp 45.1.1.1 443 read: connection reset by peer"}},
        {"ERROR write tcp 10.0.0.2:51000->45.1.1.1:443: wsasend: An existing connection was "
         "forcibly closed by the remote host.",
         {"tcp 45.1.1.1 443 wsasend: An existing connection was forcibly closed by the remote "
          "host"}},
        // Near misses.
        {"ERROR dial tcp 45.1.1.1:443: connect: permission denied", {}},
        {"ERROR dial tcp 45.1.1.1:443: connectex: ", {}},
        {"ERROR dial tcp 45.1.1.1:443: read: connection reset by peer", {}},
        {"ERROR read udp 10.0.0.2:5000->45.1.1.1:443: read: connection reset by peer", {}},
        {"ERROR read tcp 10.0.0.2:5000->45.1.1.1:443: i/o timeout", {}},
        {"ERROR read tcp 10.0.0.2:5000-> 45.1.1.1:443: read: connection reset by peer", {}},
        {"ERROR read tcp ->45.1.1.1:443: read: connection reset by peer", {}},
        {"ERROR read tcp host:1->45.1.1.1:443: read: connection reset by peer", {}},
        {"ERROR dial tcp6 45.1.1.1:443: i/o timeout", {}},
        {"ERROR dial tcp [2001:db8::1]:443: i/o timeout", {}},
        {"ERROR dial tcp 1234.1.1.1:443: i/o timeout", {}},
        {"ERROR dial tcp 45.1.1:443: i/o timeout", {}},
        {"ERROR dial tcp 45.1.1.1: i/o timeout", {}},
        {"ERROR dial tcp 45.1.1.1:443:i/o timeout", {}},
        {"ERROR dial tcp 45.1.1.1:443: context deadline exceeded", {}},
        {"ERROR dial  tcp 45.1.1.1:443: i/o timeout", {}},
        {"ERROR dial tcp vpn.example:443: i/o timeout", {}},
        {"ERROR dial tcp 45.1.1.1:: i/o timeout", {}},
        {"ERROR dial tcp 45.1.1.1:443: i/o time", {}},
        {"INFO outbound/vless[proxy]: outbound connection to 45.1.1.1:443", {}},
        {"", {}},
    };
    // Each line goes through the real matcher and through the oracle, so both are held to the same
    // table and cannot drift apart unnoticed.
    for (const LineCase& c : cases) {
        const QString line = QString::fromUtf8(c.line);
        EXPECT_EQ(matchesOf(line), c.matches) << c.line;
        EXPECT_EQ(deadDialOracleMatches(line), c.matches) << "oracle: " << c.line;
    }
}

TEST(DeadDialLines, ProtocolsAndReasonsAreLowerCasedForTheAskedAddressesOnly) {
    const QString text = ringOf({
        "x DIAL TCP 45.1.1.1:443: I/O Timeout",
        "x dial udp 45.1.1.1:443: connection refused",
        "x dial udp 45.1.1.2:443: connect: A socket operation was attempted to an unreachable "
        "host.",
        "x dial tcp 45.9.9.9:443: i/o timeout",
    });
    const QSet<QString> asked{A, B};
    EXPECT_EQ(parseEngineDeadEntryIpProtocols(text, asked),
              (QMap<QString, QSet<QString>>{{A, {"tcp", "udp"}}, {B, {"udp"}}}));
    // The first line of A gives its reason, although a later one says refused. The Windows
    // sentence for B is turned into its common form, so later code has one spelling to compare.
    EXPECT_EQ(parseEngineDeadEntryIpReasons(text, asked),
              (QMap<QString, QString>{{A, "i/o timeout"}, {B, "no route to host"}}));
    // An empty set means that no address is asked for, not that all of them are.
    EXPECT_TRUE(parseEngineDeadEntryIpReasons(text, {}).isEmpty());
    EXPECT_TRUE(parseEngineDeadEntryIpReasons(QString(), asked).isEmpty());
}

// The scalar scan is the reference. The wider scans must report the same places, including those
// that straddle two vectors or lie in the remainder at the end.
TEST(DeadDialLines, EveryVectorWidthFindsThePlacesTheScalarScanFinds) {
    // Texts of every length around the vector widths, dense with near and full pairs.
    std::mt19937 rng(19);
    // Single letters and partial pairs are mixed with full words, so that many places match on the
    // first character and fail on the second.
    const QStringList pieces{"dial ", "DIAL ", "d", " ", "Error: ", "E", ":", "x", "\n", "d   "};
    // A vector of 16 bytes holds 8 UTF-16 units and one of 32 bytes holds 16, so 400 lengths go
    // through each possible remainder many times.
    for (int length = 0; length < 400; ++length) {
        QString text;
        while (text.size() < length)
            text += pieces[int(rng() % pieces.size())];
        // Cuts to the exact length, which may split a word, so a pair can also begin on the last
        // character without its second half.
        text.truncate(length);
        // Points into the text, so the text must stay unchanged until both comparisons are done.
        const char16_t* data = QStringView(text).utf16();
        const PairHits scalar =
            scanPairsAt(ScanLevel::Scalar, data, text.size(), kDialPair, kErrorReportPair);
        for (const ScanLevel level : {ScanLevel::Sse2, ScanLevel::Avx2}) {
            const PairHits wide =
                scanPairsAt(level, data, text.size(), kDialPair, kErrorReportPair);
            // Stops at the first difference, because one wrong vector step would otherwise fail
            // for hundreds of texts.
            ASSERT_EQ(wide.a, scalar.a) << text.toStdString();
            ASSERT_EQ(wide.b, scalar.b) << text.toStdString();
        }
    }
}

// Each test feeds whole ring texts to the learner and then looks at the evidence, the bench, the
// report queue and the log. They all hang off one run, so a test that loops over cases has to
// reset what it compares.
class EngineLogLearningTest : public ::testing::Test {
protected:
    MemoryPreferences store;
    AppRun run{store};
    EngineEvidence& evidence = run.app->engineEvidence();

    // Only addresses listed under entry_ips here can be learned about. Tests that need another set
    // apply a new configuration on top of this one.
    void SetUp() override {
        run.applyConfig(jsonObject(R"({"servers": [{"id": "hk-1"}, {"id": "mr-1"}],
            "entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2"], "mr-1": ["51.2.2.1"]}})"));
        run.app->dialRecord().current.dialedNode = QStringLiteral("hk-1");
    }

    // One call stands for one fetch of the engine's log, which the learner counts as one reading
    // at most per address.
    void consume(const QStringList& lines) { run.learning->consumeEngineRing(ringOf(lines)); }

    // Hysteria2 with a pinned certificate on hk-1, and in the engine group.
    void configureHysteria2InPlay() {
        // Repeats the servers and addresses of SetUp(), because a document without them would take
        // the entries away from the learner.
        QJsonObject doc = jsonObject(R"({"servers": [{"id": "hk-1"}, {"id": "mr-1"}],
            "entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2"], "mr-1": ["51.2.2.1"]}})");
        doc.insert("hysteria2", QJsonObject{{"server", "hy.example"},
                                            {"password", "hy2-secret-pass"},
                                            {"cert", pinnedPem()}});
        run.applyConfig(doc);
        // Having the settings is not enough for a transport to be in play: the group in use must
        // contain it as well.
        run.app->groupTrace().record({{"reality", 1}, {"hysteria2", 1}});
    }

    static QString pinnedPem() {
        return QStringLiteral("-----BEGIN CERTIFICATE-----\n"
                              "MIIBgDCCASegAwIBAgIUZbn0ztcCeoh/tw4anHDOncYh/OYwCgYIKoZIzj0EAwIw\n"
                              "FjEUMBIGA1UEAwwLdmVsay10ZXN0LTEwHhcNMjYxMjE1MDMxNTAwWhcNMzYxMjEy\n"
                              "MDMxNTAwWjAWMRQwEgYDVQQDDAt2ZWxrLXRlc3QtMTBZMBMGByqGSM49AgEGCCqG\n"
                              "SM49AwEHA0IABGnxfMTVLTQQWVbwreaO6B95yiHZf5un4+Ok9+8I6SbjTpxUVmhk\n"
                              "Z8Zi+Du02c7CxjRU4lhK4KN+j/tguu164yqjUzBRMB0GA1UdDgQWBBS9h1OMTW7w\n"
                              "OCAaJ60nuecVYS4z5jAfBgNVHSMEGDAWgBS9h1OMTW7wOCAaJ60nuecVYS4z5jAP\n"
                              "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIE4PT8faiVZa3KNuybrV\n"
                              "fJWUBqxj8jr8u1kMk6I/230ZAiAs0BtJxV2hckAPm2LGfY16839mkFMhFv/yzRcX\n"
                              "4rURFA==\n"
                              "-----END CERTIFICATE-----");
    }

    // The count is the number of readings, not of failing lines. The text is compared exactly,
    // apart from one test that allows for folded repeats.
    QString benchLine(const QString& address, int seen) const {
        return QStringLiteral("engine could not dial %1 — benching it for 5m (seen %2×, from "
                              "the engine log)")
            .arg(address)
            .arg(seen);
    }
};

// The first ring holds two failing lines for A and still counts as one reading. This keeps one
// burst of errors from benching an address.
TEST_F(EngineLogLearningTest, OneReadingBenchesNothingAndASecondWithNewerLinesBenches) {
    const QStringList first{dialLine(1, A), engineLine(2, "INFO router: match"), dialLine(3, A)};
    consume(first);
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
    EXPECT_TRUE(run.app->bench().penalties.penalizedIps.isEmpty());
    EXPECT_TRUE(run.logLines().isEmpty());

    // The ring moved on: the old lines are still in it, one newer failing line came.
    consume(first + QStringList{engineLine(4, "INFO tick"), dialLine(5, A)});
    EXPECT_EQ(evidence.engineDialFailures.value(A), 2);
    const BenchEntry entry = run.app->bench().penalties.penalizedIps.value(A);
    EXPECT_EQ(entry.why, "engine");
    EXPECT_EQ(entry.net, "");
    // The bench lasts 300,000 ms from the current wall time, which is the "5m" of the log line.
    EXPECT_EQ(entry.until, run.scheduler->wallNow() + 300'000);
    EXPECT_EQ(run.learning->liveEngineDeadIps(), QSet<QString>{A});
    EXPECT_EQ(run.logLines(), QStringList{benchLine(A, 2)});
    // Benching for the engine's reason also queues the address for reporting, and the bench is
    // persisted once.
    EXPECT_EQ(run.app->blockReports().pendingBlockReports, QStringList{"ip|" + A});
    EXPECT_EQ(run.selection.benchPersists, 1);
}

// A line is recognised by its text. Repeats within a fetch and lines left over from the last one
// are no new evidence, even when the ring as a whole has changed.
TEST_F(EngineLogLearningTest, ALineSeenTwiceInOneFetchOrAgainInTheNextIsOneReading) {
    const QString line = dialLine(1, A);
    consume({line, line});
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
    // Overlapping fetch: a different ring text that brings no new failing line for A.
    consume({line, line, engineLine(2, "INFO tick"), dialLine(3, M, "i/o timeout", "udp")});
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
    // M has a new line of its own in the second ring, which shows that the ring was read and not
    // skipped as a repeat.
    EXPECT_EQ(evidence.engineDialFailures.value(M), 1);
    EXPECT_TRUE(run.app->bench().penalties.penalizedIps.isEmpty());
}

// The fingerprint of the last ring is kept with the evidence, and a ring with the same one is
// skipped before any line is counted.
TEST_F(EngineLogLearningTest, TheSameTextTwiceIsConsumedOnceUntilTheEvidenceIsVoided) {
    const QString ring = ringOf({dialLine(1, A)});
    run.learning->consumeEngineRing(ring);
    EXPECT_EQ(evidence.lastConsumedFingerprint, textFingerprint(ring));
    // A full copy, so that the comparison after the repeat covers all of the evidence and not just
    // the counter.
    const EngineEvidence after = evidence;
    run.learning->consumeEngineRing(ring);
    EXPECT_EQ(evidence, after);

    // Voiding also forgets the fingerprint. Otherwise the same ring would be skipped and the count
    // would stay at nothing.
    evidence.voidEngineEvidence();
    run.learning->consumeEngineRing(ring);
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
}

TEST_F(EngineLogLearningTest, KeepsTheNewest32LinesAndTakesTheCauseOfTheOldestOfThem) {
    // 41 failing lines for A by the second reading; the newest 32 begin at line 9, the only
    // one that says the route is missing.
    QStringList lines;
    for (int i = 0; i < 40; ++i)
        lines << dialLine(i, A, i == 9 ? "network is unreachable" : "i/o timeout");
    consume(lines);
    EXPECT_EQ(evidence.engineCountedDialLines.value(A).order.size(), 32);
    consume(lines + QStringList{dialLine(40, A)});
    EXPECT_EQ(evidence.engineCountedDialLines.value(A).order.size(), 33);
    EXPECT_EQ(run.app->bench().penalties.penalizedIps.value(A).why, "engine-own-network");
    EXPECT_TRUE(run.app->blockReports().pendingBlockReports.isEmpty());
}

// The why value is the reason stored with the bench, and reported tells whether the address is
// queued for the control plane.
struct CauseCase {
    QString cause;
    QString why;
    bool reported;
};

// The address is benched for each of the four causes. What changes is the reason, and with it
// whether other devices may be affected: a failure of this device's own network is not reported.
TEST_F(EngineLogLearningTest, TheCauseDecidesBetweenTheAddressAndThisDevicesNetwork) {
    const CauseCase cases[] = {
        {"i/o timeout", "engine", true},
        {"connection refused", "engine", true},
        {"no route to host", "engine-own-network", false},
        {"network is unreachable", "engine-own-network", false},
    };
    int second = 0;
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.cause.toStdString());
        // Penalties, reports and evidence are cleared together. A leftover count would let the
        // first reading of the next case bench at once.
        run.app->bench().clearPenalties();
        run.app->blockReports().pendingBlockReports.clear();
        evidence.voidEngineEvidence();
        const QString before = run.app->connectLog().dump();
        consume({dialLine(++second, B, c.cause)});
        // The elements of a braced list are evaluated from left to right, so the first line
        // repeats the last reading before the counter moves on to the newer one.
        consume({dialLine(second, B, c.cause), dialLine(++second, B, c.cause)});
        EXPECT_EQ(run.app->bench().penalties.penalizedIps.value(B).why, c.why);
        EXPECT_EQ(run.app->blockReports().pendingBlockReports.contains("ip|" + B), c.reported);
        // For an unreported cause the explanation comes after the bench line and is therefore the
        // last one. A reported cause leaves the bench line last, where a repeat may have something
        // appended to it.
        const QStringList lines = run.logLines();
        if (!c.reported)
            EXPECT_EQ(lines.last(), "not reporting " + B + " to the control plane — \"" + c.cause +
                                        "\" is this device's network, not the endpoint");
        else // the same line as the case before, folded into it
            EXPECT_TRUE(lines.last().startsWith(benchLine(B, 2))) << lines.last().toStdString();
    }
}

// What the engine's lines teach about the entry address A, as the engine writes them: its
// connection log ("open outbound connection: " + the dial's error), its group tests ("outbound
// X unavailable: " + the error) and its copy loops ("connection download closed: " + the
// error), each error as the runtime spells it on Linux and on Windows.
enum class Lesson {
    BlamesTheEntry, // benched as "engine" and reported
    OwnNetwork,     // benched as "engine-own-network", not reported, the cause named
    Unreadable,     // benched as "engine-own-network", not reported: refused or unreachable?
    Nothing,        // no count, no bench
};

// The message is UTF-8, because some rows carry system errors in other languages, and is decoded
// as such in the loop.
struct EngineLineCase {
    const char* message;
    Lesson lesson;
};

// Runs the whole way from a log line to bench, report and log for each spelling, where the matcher
// test stops at the captured text.
TEST_F(EngineLogLearningTest, TheEnginesOwnLinesTeachWhatTheySay) {
    // A sentence after "connectex:" counts even when it cannot be read, since that prefix belongs
    // to a connection attempt. After "wsarecv:" or "wsasend:" the sentence has to be recognised,
    // because those calls also fail when this machine closes the connection itself, as the row
    // about an aborted connection shows. In the read and write forms only the address behind the
    // arrow is taken as the entry.
    const EngineLineCase cases[] = {
        // The engine's own dial time-out (5 s), on every system.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: i/o timeout",
         Lesson::BlamesTheEntry},
        // Refused: a reset to the connection attempt.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connect: connection "
         "refused",
         Lesson::BlamesTheEntry},
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connectex: No connection "
         "could be made because the target machine actively refused it.",
         Lesson::BlamesTheEntry},
        {"outbound/urltest[auto]: outbound proxy-1 unavailable: dial tcp 45.1.1.1:443: connect: "
         "connection refused",
         Lesson::BlamesTheEntry},
        // The system's own time-out.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connect: connection "
         "timed out",
         Lesson::BlamesTheEntry},
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connectex: A connection "
         "attempt failed because the connected party did not properly respond after a period of "
         "time, or established connection failed because connected host has failed to respond.",
         Lesson::BlamesTheEntry},
        // A reset during the handshake or later, the entry after the arrow.
        {"connection: open outbound connection: read tcp 192.168.1.5:51000->45.1.1.1:443: read: "
         "connection reset by peer",
         Lesson::BlamesTheEntry},
        {"connection: open outbound connection: read tcp 192.168.1.5:51000->45.1.1.1:443: "
         "wsarecv: An existing connection was forcibly closed by the remote host.",
         Lesson::BlamesTheEntry},
        {"connection: connection upload closed: write tcp 192.168.1.5:51000->45.1.1.1:443: "
         "wsasend: An existing connection was forcibly closed by the remote host.",
         Lesson::BlamesTheEntry},
        // This device's own network.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connect: no route to host",
         Lesson::OwnNetwork},
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connect: network is "
         "unreachable",
         Lesson::OwnNetwork},
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connectex: A socket "
         "operation was attempted to an unreachable host.",
         Lesson::OwnNetwork},
        {"connection: open outbound connection: dial udp 45.1.1.1:443: connect: A socket "
         "operation was attempted to an unreachable network.",
         Lesson::OwnNetwork},
        // Windows without its English messages: the sentence in the system's language.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connectex: Es konnte "
         "keine Verbindung hergestellt werden, da der Zielcomputer die Verbindung verweigerte.",
         Lesson::Unreadable},
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: connectex: Подключение не "
         "установлено, т.к. конечный компьютер отверг запрос на подключение.",
         Lesson::Unreadable},
        // Nothing about the entry.
        {"connection: open outbound connection: dial tcp 45.1.1.1:443: operation was canceled",
         Lesson::Nothing},
        {"connection: connection download closed: read tcp 192.168.1.5:51000->45.1.1.1:443: use "
         "of closed network connection",
         Lesson::Nothing},
        {"connection: connection upload closed: write tcp 192.168.1.5:51000->45.1.1.1:443: "
         "wsasend: An established connection was aborted by the software in your host machine.",
         Lesson::Nothing},
        {"connection: connection download closed: read tcp 192.168.1.5:51000->45.1.1.1:443: "
         "wsarecv: Удаленный хост принудительно разорвал существующее подключение.",
         Lesson::Nothing},
        {"connection: connection download closed: read tcp 192.168.1.5:51000->45.1.1.1:443: i/o "
         "timeout",
         Lesson::Nothing},
        {"connection: open outbound connection: EOF", Lesson::Nothing},
        {"outbound/urltest[auto]: outbound proxy-1 unavailable: context deadline exceeded",
         Lesson::Nothing},
        {"connection: open outbound connection: reality verification failed", Lesson::Nothing},
        {"connection: open outbound connection: remote error: tls: handshake failure",
         Lesson::Nothing},
        {"connection: open outbound connection: timeout: no recent network activity",
         Lesson::Nothing},
        {"connection: open outbound connection: timeout: handshake did not complete in time",
         Lesson::Nothing},
        // The tun side: the tunnelled connection's own end is the destination the app dialled.
        {"connection: connection upload closed: read tcp 45.1.1.1:443->172.19.0.1:52344: read: "
         "connection reset by peer",
         Lesson::Nothing},
        // The LAN, and an address that is no entry.
        {"dns: exchange failed: read tcp 192.168.1.5:51002->192.168.1.1:53: read: connection "
         "reset by peer",
         Lesson::Nothing},
        {"connection: open outbound connection: dial tcp 45.9.9.9:443: connect: connection "
         "refused",
         Lesson::Nothing},
    };
    // Runs on through the cases, two seconds for each, so no case repeats a line of an earlier
    // one.
    int second = 0;
    for (const EngineLineCase& c : cases) {
        SCOPED_TRACE(c.message);
        run.app->bench().clearPenalties();
        run.app->blockReports().pendingBlockReports.clear();
        evidence.voidEngineEvidence();
        // The log is not cleared between cases, so silence can only be shown by comparing its
        // length.
        const qsizetype logged = run.logLines().size();
        const QString message = QString::fromUtf8(c.message);
        // Two readings, the second with a newer line: as often as anything is ever benched.
        const QString first = engineLine(++second, message);
        consume({first});
        // The old line is still in the ring, as it would be in a real fetch, and the newer one
        // makes this a second reading.
        consume({first, engineLine(++second, message)});

        const auto& penalized = run.app->bench().penalties.penalizedIps;
        const QStringList& reports = run.app->blockReports().pendingBlockReports;
        // Checked after both readings, and all entries are covered rather than just A, so a line
        // credited to a wrong address fails too. The checks below need a bench entry and are
        // skipped.
        if (c.lesson == Lesson::Nothing) {
            EXPECT_TRUE(evidence.engineDialFailures.isEmpty());
            EXPECT_TRUE(penalized.isEmpty());
            EXPECT_EQ(run.logLines().size(), logged);
            continue;
        }
        EXPECT_EQ(penalized.value(A).why,
                  c.lesson == Lesson::BlamesTheEntry ? "engine" : "engine-own-network");
        // Only a failure that blames the entry is passed on. The other two lessons bench the
        // address on this device alone.
        EXPECT_EQ(reports.contains("ip|" + A), c.lesson == Lesson::BlamesTheEntry);
        ASSERT_FALSE(run.logLines().isEmpty());
        const QString last = run.logLines().last();
        // The end of the line separates the two lessons, which have the same bench reason. An
        // entry that is blamed has no explanation to check.
        if (c.lesson == Lesson::OwnNetwork) {
            EXPECT_TRUE(last.endsWith("\" is this device's network, not the endpoint"))
                << last.toStdString();
        } else if (c.lesson == Lesson::Unreadable) {
            EXPECT_TRUE(last.endsWith("\" is not in a language this client reads, so a refusal "
                                      "cannot be told from this device's network"))
                << last.toStdString();
        }
    }
}

// The system's own sentence is quoted in full in the log, because it is the only clue to what
// happened when the client cannot sort it.
TEST_F(EngineLogLearningTest, TheCauseInTheLogIsTheSystemsOwnWhenItCannotBeRead) {
    const QString russian =
        QStringLiteral("Подключение не установлено, т.к. конечный компьютер отверг запрос.");
    // Only the second differs between calls, so the repeated line is identical and the other
    // counts as newer.
    const auto line = [&](int second) {
        return engineLine(second, "connection: open outbound connection: dial tcp " + B +
                                      ":443: connectex: " + russian);
    };
    consume({line(1)});
    consume({line(1), line(2)});
    ASSERT_FALSE(run.logLines().isEmpty());
    EXPECT_EQ(run.logLines().last(),
              "not reporting " + B + " to the control plane — the system's reason \"" + russian +
                  "\" is not in a language this client reads, so a refusal cannot be told from "
                  "this device's network");
    // Nothing of it is kept across a restart.
    EXPECT_EQ(run.app->bench().penalties.penalizedIps.value(B).why, "engine-own-network");
}

// The bench and the report are decided separately. With hysteria2 in play, TCP failures alone
// still bench the address for this device, but they do not speak for its UDP side.
TEST_F(EngineLogLearningTest, OnlyTcpFailuresAreNotReportedWhileAUdpFamilyIsInPlay) {
    // Has to come before the first reading, because the default configuration has no UDP transport
    // and the address would be reported.
    configureHysteria2InPlay();
    consume({dialLine(1, A)});
    consume({dialLine(1, A), dialLine(2, A)});
    EXPECT_EQ(run.app->bench().penalties.penalizedIps.value(A).why, "engine");
    EXPECT_TRUE(run.app->blockReports().pendingBlockReports.isEmpty());
    EXPECT_EQ(run.logLines().last(),
              "not reporting " + A +
                  " to the control plane — only its TCP members failed, and this device has UDP "
                  "transports it can authenticate on that did not. A country-wide verdict would "
                  "take those down with it.");

    // The same address with its UDP members failing too: reported.
    consume({dialLine(1, A), dialLine(2, A), dialLine(3, A, "i/o timeout", "udp")});
    // The reading adds a UDP failure to the TCP ones, so no transport on the address is left to
    // protect and the report is queued.
    EXPECT_EQ(run.app->blockReports().pendingBlockReports, QStringList{"ip|" + A});
}

// Two ways for a ring to teach nothing: its failing lines name no configured entry, or the text is
// an error message about fetching the log.
TEST_F(EngineLogLearningTest, LinesOfUnknownAddressesAndErrorReportsChangeNothing) {
    consume({dialLine(1, "45.9.9.9"), dialLine(2, "45.9.9.9")});
    consume({dialLine(1, "45.9.9.9"), dialLine(2, "45.9.9.9"), dialLine(3, "45.9.9.9")});
    EXPECT_TRUE(evidence.engineDialFailures.isEmpty());
    // The lines are not remembered either, so a busy log about foreign addresses does not fill the
    // evidence.
    EXPECT_TRUE(evidence.engineCountedDialLines.isEmpty());

    // One line that starts with the error, after any blanks, discards the whole ring, including
    // the good failing line beside it.
    consume({"  Error: Failed to retrieve logs: the log file is busy", dialLine(4, A)});
    consume({"\tError: Failed to retrieve logs", dialLine(4, A), dialLine(5, A)});
    EXPECT_TRUE(evidence.engineDialFailures.isEmpty());
    // Not at the start of a line: an ordinary ring.
    consume({engineLine(6, "INFO said Error: Failed to retrieve logs"), dialLine(7, A)});
    // A count of exactly 1 also shows that the two discarded rings left nothing behind.
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
}

// Evidence is pruned at the next reading after the configuration has changed. Without that, an
// address that came back later would start with an old count.
TEST_F(EngineLogLearningTest, AnAddressThatLeavesTheConfigurationIsForgotten) {
    consume({dialLine(1, A), dialLine(2, M)});
    run.applyConfig(jsonObject(R"({"servers": [{"id": "hk-1"}],
        "entry_ips": {"hk-1": ["45.1.1.1", "45.1.1.2"]}})"));
    // The new line is about A only, so M disappears because it is no longer configured and not
    // because of anything in the ring.
    consume({dialLine(3, A)});
    EXPECT_EQ(evidence.engineDialFailures.keys(), QStringList{A});
    EXPECT_EQ(evidence.engineCountedDialLines.keys(), QStringList{A});
}

TEST_F(EngineLogLearningTest, DeadAddressesExpireAfterFiveMinutesOfVirtualTime) {
    consume({dialLine(1, A)});
    consume({dialLine(1, A), dialLine(2, A)});
    run.scheduler->advance(300'000);
    // The limit is inclusive: an address is still dead at exactly 300,000 ms and live again one
    // millisecond later.
    EXPECT_EQ(run.learning->liveEngineDeadIps(), QSet<QString>{A});
    run.scheduler->advance(1);
    EXPECT_TRUE(run.learning->liveEngineDeadIps().isEmpty());
    // Read after liveEngineDeadIps(), to show that the expired address is gone from the evidence
    // itself and not just from the returned set.
    EXPECT_TRUE(evidence.engineDeadIps.isEmpty());
}

// The age is measured in elapsed time. By the wall clock, a jump of one hour back would keep the
// address dead for an hour and five minutes.
TEST_F(EngineLogLearningTest, AClockMovedBackDoesNotStretchADeadAddress) {
    consume({dialLine(1, A)});
    consume({dialLine(1, A), dialLine(2, A)});
    run.scheduler->jumpWallClock(-3'600'000);
    EXPECT_EQ(run.learning->liveEngineDeadIps(), QSet<QString>{A});
    // Exactly the same limits as without the jump, counted from the moment of benching.
    run.scheduler->advance(300'000);
    EXPECT_EQ(run.learning->liveEngineDeadIps(), QSet<QString>{A});
    run.scheduler->advance(1);
    EXPECT_TRUE(run.learning->liveEngineDeadIps().isEmpty());
}

TEST_F(EngineLogLearningTest, TheFetchFeedsTheReadingAndAFailedOrEmptyFetchChangesNothing) {
    // No value stands for a failed fetch and an empty string for an empty log. Both leave the
    // evidence equal to a new one, fingerprint included.
    run.engineLog->ring = std::nullopt;
    run.learning->learnDeadEntryIpsFromEngine();
    run.engineLog->ring = QString();
    run.learning->learnDeadEntryIpsFromEngine();
    EXPECT_EQ(evidence, EngineEvidence{});

    run.engineLog->ring = ringOf({dialLine(1, A)});
    run.engineLog->delay = 2000;
    run.learning->learnDeadEntryIpsFromEngine();
    // The call returns before the log has arrived, so nothing is counted until two seconds of
    // virtual time have passed.
    EXPECT_TRUE(evidence.engineDialFailures.isEmpty());
    run.scheduler->advance(2000);
    EXPECT_EQ(evidence.engineDialFailures.value(A), 1);
}

TEST_F(EngineLogLearningTest, DestroyedWhileTheFetchRunsItTouchesNothingAfterwards) {
    run.engineLog->ring = ringOf({dialLine(1, A)});
    run.engineLog->delay = 2000;
    run.learning->learnDeadEntryIpsFromEngine();
    // Only the learner is destroyed. The evidence belongs to the app and can still be read
    // afterwards.
    run.learning.reset();
    // Goes past the two seconds of the fetch, so the answer arrives when there is no learner to
    // take it.
    run.scheduler->advance(5000);
    EXPECT_TRUE(evidence.engineDialFailures.isEmpty());
}

struct UdpCase {
    // The members of the engine group. An empty set does not exclude anything, so {} with
    // hysteria2 on is in play, while {"reality"} is not.
    QSet<QString> members;
    // Whether each transport is configured. All three are treated as UDP families here.
    bool hysteria2, tuic, xhttp;
    // The transports that are ready to use, where an empty list again excludes nothing.
    QStringList ready;
    bool inPlay;
};

// One transport has to pass all three conditions. In the last row hysteria2 is configured and in
// the group, but only tuic is ready, so nothing is in play.
TEST(EngineLogLearning, UdpFamilyInPlayNeedsTheFlagTheReadySetAndTheGroup) {
    const UdpCase cases[] = {
        {{}, false, false, false, {}, false},
        {{}, true, false, false, {}, true},
        {{"reality"}, true, false, false, {}, false},
        {{"reality", "tuic"}, true, true, false, {}, true},
        {{}, true, true, true, {"reality"}, false},
        {{}, false, false, true, {"xhttp"}, true},
        {{"hysteria2"}, true, false, false, {"tuic"}, false},
    };
    for (const UdpCase& c : cases)
        EXPECT_EQ(udpFamilyInPlay(c.members, c.hysteria2, c.tuic, c.xhttp, c.ready), c.inPlay)
            << c.members.values().join(",").toStdString() << " / "
            << c.ready.join(",").toStdString();
}

} // namespace
} // namespace velk::test_support
