#include "core/async/fake_scheduler.h"
#include "core/log/connect_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velk {
namespace {

// Distinct words without digits, so that every message has its own repeat key.
QString word(int i) {
    QString w;
    do {
        w.prepend(QChar('a' + i % 26));
        i /= 26;
    } while (i > 0);
    return w;
}

struct ConnectLogTest : ::testing::Test {
    FakeScheduler scheduler;
    DialFlags flags;
    ConnectLog log{scheduler, flags};

    QStringList lines() const { return log.dump().split('\n', Qt::SkipEmptyParts); }
};

TEST_F(ConnectLogTest, EmptyLogDumpsNothing) {
    EXPECT_EQ(log.dump(), "");
}

TEST_F(ConnectLogTest, OrdinaryQueueKeepsTheLatest180) {
    for (int i = 0; i < 181; ++i)
        log.add("config: step " + word(i));
    const QStringList out = lines();
    ASSERT_EQ(out.size(), 180);
    EXPECT_EQ(out.first(), "+0.0s config: step b");
    EXPECT_EQ(out.last(), "+0.0s config: step " + word(180));
}

TEST_F(ConnectLogTest, FloodedLinesHaveTheirOwnQueueAndEvictNoOrdinaryLine) {
    log.add("config: first ordinary");
    for (int i = 0; i < 121; ++i)
        log.add("probe: attempt " + word(i));
    for (int i = 0; i < 5; ++i)
        log.add("tunnel: native says state " + word(i));
    const QStringList out = lines();
    ASSERT_EQ(out.size(), 121); // 1 ordinary + 120 flooded
    EXPECT_EQ(out.first(), "+0.0s config: first ordinary");
    EXPECT_FALSE(log.dump().contains("probe: attempt a\n"));
    EXPECT_FALSE(log.dump().contains("probe: attempt f\n"));
    EXPECT_TRUE(log.dump().contains("probe: attempt g\n"));
}

TEST_F(ConnectLogTest, NumbersFoldIntoOneLineKeepingTheFirstMessage) {
    log.add("probe: rtt 120 ms via 1.5 s budget");
    scheduler.advance(1500);
    log.add("probe: rtt 95 ms via 2.25 s budget");
    EXPECT_EQ(log.dump(), "+0.0s→+1.5s probe: rtt 120 ms via 1.5 s budget ×2");
}

TEST_F(ConnectLogTest, OnlyTheLastLineOfTheSameQueueFolds) {
    log.add("probe: rtt 1 ms");
    scheduler.advance(100);
    log.add("config: refresh");
    scheduler.advance(100);
    log.add("probe: rtt 2 ms"); // other queue in between: still folds
    scheduler.advance(100);
    log.add("config: other");
    log.add("config: refresh"); // interleaved in its own queue: a new line
    EXPECT_EQ(log.dump(), "+0.0s→+0.2s probe: rtt 1 ms ×2\n"
                          "+0.1s config: refresh\n"
                          "+0.3s config: other\n"
                          "+0.3s config: refresh");
}

TEST_F(ConnectLogTest, RouteLinesRenderBothEnds) {
    const QString a = "route: egress 203.0.113.5";
    const QString b = "route: egress 198.51.100.7";

    log.add(a);
    scheduler.advance(1000);
    log.add(b);
    EXPECT_EQ(log.dump(), "+0.0s " + a + " ×2 → by +1.0s: " + b);

    scheduler.advance(1000);
    log.add(a);
    EXPECT_EQ(log.dump(), "+0.0s→+2.0s " + a + " ×3 (changed and came back)");
}

TEST_F(ConnectLogTest, IdenticalRouteLinesFoldPlainly) {
    log.add("route: egress 203.0.113.5");
    scheduler.advance(400);
    log.add("route: egress 203.0.113.5");
    EXPECT_EQ(log.dump(), "+0.0s→+0.4s route: egress 203.0.113.5 ×2");
}

TEST_F(ConnectLogTest, MarkStartsANewGenerationAndRestartsStamps) {
    // The flooded queue's last line is still "probe: ok": only the generation keeps the
    // line after the mark from folding into it.
    log.add("probe: ok");
    scheduler.advance(5000);
    log.mark("user connect");
    scheduler.advance(1000);
    log.add("probe: ok");
    EXPECT_EQ(log.dump(), "+0.0s probe: ok\n+0.0s ── user connect ──\n+1.0s probe: ok");
}

TEST_F(ConnectLogTest, AdvanceGenerationSplitsARunWithoutALine) {
    log.add("chain: pick 1");
    log.advanceGeneration();
    log.add("chain: pick 2");
    log.add("chain: pick 3");
    EXPECT_EQ(log.dump(), "+0.0s chain: pick 1\n+0.0s→+0.0s chain: pick 2 ×2");
}

TEST_F(ConnectLogTest, StampsRoundTenthsHalfUpOnWholeMilliseconds) {
    const std::pair<Millis, const char*> table[] = {
        {0, "+0.0s"},      {49, "+0.0s"},     {50, "+0.1s"},       {149, "+0.1s"},
        {150, "+0.2s"},    {1050, "+1.1s"},   {1150, "+1.2s"},     {12345, "+12.3s"},
        {12350, "+12.4s"}, {59999, "+60.0s"}, {999949, "+999.9s"}, {999950, "+1000.0s"},
    };
    for (const auto& [elapsed, expected] : table) {
        FakeScheduler s;
        DialFlags f;
        ConnectLog l(s, f);
        l.add("config: zero");
        s.advance(elapsed);
        l.add("tunnel: later");
        EXPECT_EQ(l.dump().section('\n', 1), QString(expected) + " tunnel: later") << elapsed;
    }
}

TEST_F(ConnectLogTest, StampsIgnoreWallClockJumps) {
    log.add("config: zero");
    scheduler.jumpWallClock(-3'600'000);
    scheduler.advance(2000);
    log.add("tunnel: later");
    EXPECT_EQ(lines().last(), "+2.0s tunnel: later");
}

struct RedactCase {
    const char* name;
    const char* input;
    const char* expected;
};

TEST_F(ConnectLogTest, EachRuleHasAHitAndANearMiss) {
    const RedactCase cases[] = {
        {"1 lookup", "dns: lookup api.example.com failed", "dns: lookup <host> failed"},
        {"1 case kept", "LOOKUP Api.Example.COM.", "LOOKUP <host>"},
        {"1 exchange", "dns exchange failed for  cdn.example.net: timeout",
         "dns exchange failed for <host>: timeout"},
        {"1 miss", "lookup localhost failed", "lookup localhost failed"},
        {"1 miss word", "lookups api.example.com", "lookups api.example.com"},
        {"2 mac", "mac 00:1a:2B:3c:4d:5e seen", "mac <mac> seen"},
        {"2 miss", "mac 00:1a:2b:3c:4d seen", "mac 00:1a:2b:3c:4d seen"},
        {"3 link", "dial vless://u@h:443?security=reality#n ok", "dial <link> ok"},
        {"3 hysteria", "hysteria2://pw@h:8443 x", "<link> x"},
        {"3 miss", "see https://example.com/page", "see https://example.com/page"},
        {"4 userinfo", "via http://user:pa55@proxy.example.net/x",
         "via http://<userinfo>@proxy.example.net/x"},
        {"4 miss", "via http://user@proxy.example.net/x", "via http://user@proxy.example.net/x"},
        {"5 jwt", "tok eyJhbGciOi.eyJzdWIi.sig-_x end", "tok <jwt> end"},
        {"5 miss", "tok eyJhbGciOi end", "tok eyJhbGciOi end"},
        {"6 bearer", "header bearer abcdEFGH.1234-x", "header Bearer <token>"},
        {"6 miss", "header Bearer short", "header Bearer short"},
        {"7 quoted", R"({"password": "hunter two"})", "{password=<redacted>}"},
        {"7 case", R"(PBK = "")", "PBK=<redacted>"},
        {"7 miss", R"({"passwordless": "yes"})", R"({"passwordless": "yes"})"},
        {"8 query", "url?token=abc&x=1", "url?token=<redacted>&x=1"},
        {"8 case", "Secret = s3;rest", "Secret=<redacted>;rest"},
        {"8 miss", "tokens=abc", "tokens=abc"},
        {"9 reality", "pbk: AbCdEf, short_id=0a1b", "pbk=<redacted>, short_id=<redacted>"},
        {"9 miss", "sidebar: x", "sidebar: x"},
        {"10 uuid", "user 123e4567-e89b-12d3-a456-426614174000 ok", "user <uuid> ok"},
        {"10 miss", "user 123e4567-e89b-12d3-a456-42661417400 ok",
         "user 123e4567-e89b-12d3-a456-42661417400 ok"},
        {"11 hex", "hash deadbeefdeadbeef!", "hash <hex>!"},
        {"11 miss", "hash deadbeefdeadbee!", "hash deadbeefdeadbee!"},
        {"12 digit", "blob abcdefghijklmnopqrstuvw1== end", "blob <b64> end"},
        {"12 no digit", "blob abcdefghijklmnopqrstuvwx end", "blob abcdefghijklmnopqrstuvwx end"},
        {"12 short", "blob abcdefghijklmnopqr1 end", "blob abcdefghijklmnopqr1 end"},
        {"12 run start", "x.abcdefghijklmnopqrstuvw1", "x.<b64>"},
        {"12 slashes", "GET /path/abcdefghijklmnopqrstuvw1 x", "GET <b64> x"},
        {"13 ten", "via 10.1.2.3:443", "via <private-ip>:443"},
        {"13 ranges", "192.168.0.1 172.16.5.4 169.254.1.1 100.64.0.1 100.127.9.9",
         "<private-ip> <private-ip> <private-ip> <private-ip> <private-ip>"},
        {"13 miss", "8.8.8.8 172.32.0.1 100.128.0.1 203.0.113.5:8443",
         "8.8.8.8 172.32.0.1 100.128.0.1 203.0.113.5:8443"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log.redact(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.name;
}

// Values that used to reach the export in the clear, each with a near miss that stays.
TEST_F(ConnectLogTest, KeysEndingInASecretWordAndFullAlphabetTokensAreRedacted) {
    const RedactCase cases[] = {
        {"bearer base64", "sent Bearer AbCd+EfGh/IjKl==", "sent Bearer <token>"},
        {"bearer url-safe", "bearer AbCd-EfGh_IjKl~x", "Bearer <token>"},
        {"bearer equals inside", "auth header Bearer abc/def+ghi=", "auth header Bearer <token>"},
        {"bearer short", "Bearer a+b/c=", "Bearer a+b/c="},
        {"server_password quoted", R"({"server_password": "hunter two"})",
         "{server_password=<redacted>}"},
        {"server_password unquoted", "server_password=hunter;x", "server_password=<redacted>;x"},
        {"auth_str quoted", R"({"auth_str":"open sesame"})", "{auth_str=<redacted>}"},
        {"auth_str unquoted", "auth_str = opensesame&y", "auth_str=<redacted>&y"},
        {"pre_shared_key", "pre_shared_key=QUJDREVGR0g rest", "pre_shared_key=<redacted> rest"},
        {"pre_shared_key quoted", R"("pre_shared_key": "QUJD")", "pre_shared_key=<redacted>"},
        {"digit-free private_key",
         R"({"private_key": "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop="})",
         "{private_key=<redacted>}"},
        {"private_key unquoted", "private_key=ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "private_key=<redacted>"},
        {"camel case key", R"({"clientSecret": "no digits here"})", "{clientSecret=<redacted>}"},
        {"psk ending", "wg_psk=AbCdEfGh", "wg_psk=<redacted>"},
        {"obfs password", R"("obfs_password":"salamander")", "obfs_password=<redacted>"},
        {"token ending", "access_token=AbCdEfGh x", "access_token=<redacted> x"},
        {"word inside a key", R"({"keyring": "login"})", R"({"keyring": "login"})"},
        {"auth_string", "auth_strings=abc", "auth_strings=abc"},
        {"password in a value", "note=the_password", "note=the_password"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log.redact(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.name;
}

// Credentials in a colon form, credential headers and passphrases, each with a near
// miss that stays.
TEST_F(ConnectLogTest, ColonFormsHeadersAndPassphrasesAreRedacted) {
    const RedactCase cases[] = {
        {"password colon", "password:hunter2", "password=<redacted>"},
        {"password spaced colon", "auth failed, password : hunter2 (retry)",
         "auth failed, password=<redacted> (retry)"},
        {"key colon in text", "server_key: AbCdEfGh next", "server_key=<redacted> next"},
        {"basic authorization", "Authorization: Basic dXNlcjpodW50ZXIy",
         "Authorization: <redacted>"},
        {"proxy authorization", "> Proxy-Authorization: Digest username=\"u\", response=\"x\"",
         "> Proxy-Authorization: <redacted>"},
        {"authorization json", R"({"Authorization": "Basic dXNlcjpodW50ZXIy"})",
         "{\"Authorization: <redacted>"},
        {"passphrase", "passphrase=correct horse", "passphrase=<redacted> horse"},
        {"passphrase colon", "key passphrase: s3cr3t!", "key passphrase=<redacted>"},
        {"private_key_passphrase quoted", R"({"private_key_passphrase": "open sesame"})",
         "{private_key_passphrase=<redacted>}"},
        {"private_key_passphrase unquoted", R"("private_key_passphrase": opensesame,)",
         "\"private_key_passphrase=<redacted>,"},
        {"cookie", "Cookie: session=abc123; theme=dark", "Cookie: <redacted>"},
        {"set-cookie", "set-cookie: sid=xyz; HttpOnly", "set-cookie: <redacted>"},
        {"miss passwordless", "passwordless: yes", "passwordless: yes"},
        {"miss authorized", "authorized: yes", "authorized: yes"},
        {"miss cookies word", "cookies are off", "cookies are off"},
        {"miss keyring", "keyring: login", "keyring: login"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log.redact(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.name;
}

// A secret or token that the cap cuts in two must not leave its head in the export.
TEST_F(ConnectLogTest, CapCutsOnlyAfterSecretsAndTokensAreReplaced) {
    const qsizetype cap = ConnectLog::kRedactCap;
    const QString notice = QString::fromUtf8("\n… [truncated for sharing]");
    const QString secret = "K7xQ-secret-value-9";
    log.registerSecrets({secret});
    for (const qsizetype headInside : {qsizetype(1), qsizetype(5), qsizetype(secret.size() - 1)}) {
        SCOPED_TRACE(headInside);
        const QString text =
            QString(cap - headInside, QChar('.')) + secret + QString(64, QChar('-'));
        const QString out = log.redact(text);
        EXPECT_TRUE(out.endsWith(notice));
        EXPECT_FALSE(out.contains(secret.left(headInside))) << "head of the secret leaked";
        EXPECT_EQ(out.size(), cap + notice.size());
    }

    const QString token = "Bearer AbCdEfGhIjKlMnOp";
    const QString cutToken = QString(cap - 12, QChar('.')) + token;
    const QString out = log.redact(cutToken);
    EXPECT_FALSE(out.contains("AbCd"));
    EXPECT_EQ(out, QString(cap - 12, QChar('.')) + QString("Bearer <token>").left(12) + notice);
}

TEST_F(ConnectLogTest, AddStoresTheRedactedText) {
    log.add("tunnel: dial vless://secret@h:443 from 192.168.1.7");
    EXPECT_EQ(log.dump(), "+0.0s tunnel: dial <link> from <private-ip>");
}

TEST_F(ConnectLogTest, RegisteredSecretsOfEightOrMoreAreReplacedLongestFirst) {
    log.registerSecrets({"1234567", " abcdefgh ", "", "sharedpw", "sharedpw-extended", "sharedpw"});
    EXPECT_EQ(log.redact("x1234567y zabcdefghz sharedpw-extended sharedpw"),
              "x1234567y z<secret>z <secret> <secret>");
    log.registerSecrets({"newsecret"});
    EXPECT_EQ(log.redact("abcdefgh newsecret"), "abcdefgh <secret>");
}

TEST_F(ConnectLogTest, LengthCapKeepsSurrogatePairsWhole) {
    const qsizetype cap = ConnectLog::kRedactCap;
    const QString notice = QString::fromUtf8("\n… [truncated for sharing]");
    const QString exact(cap, QChar('.'));
    EXPECT_EQ(log.redact(exact), exact);

    const QString over = exact + QChar('.');
    EXPECT_EQ(log.redact(over), exact + notice);

    // U+1F600 straddles the boundary: its high surrogate sits at index cap - 1.
    const QString pair = QString(cap - 1, QChar('.')) + QString::fromUtf8("😀");
    ASSERT_EQ(pair.size(), cap + 1);
    EXPECT_EQ(log.redact(pair), QString(cap - 1, QChar('.')) + notice);

    // A pair that ends exactly at the boundary is kept.
    const QString whole = QString(cap - 2, QChar('.')) + QString::fromUtf8("😀") + QChar('.');
    EXPECT_EQ(log.redact(whole), QString(cap - 2, QChar('.')) + QString::fromUtf8("😀") + notice);
}

TEST(ConnectLogSpan, EachKindOfEngineRingGetsItsNote) {
    const QString session = "this ring is the engine's own and can outlive a single session, so "
                            "lines above may belong to an earlier run";
    const QString unordered = " last — they cannot be put in TIME order here (no year on them, "
                              "and the ring either crosses 1 January or mixes two stamp formats); ";
    struct Case {
        const char* name;
        QString ring;
        QString note;
    } cases[] = {
        {"none", "", ""},
        {"no stamps", "INFO started\nWARN slow", ""},
        {"one stamp", "2026-01-05 10:00:00 INFO a\n2026-01-05 10:00:00 INFO b",
         "(engine ring: one timestamp, 2026-01-05 10:00:00)"},
        {"orderable",
         "2026-01-05 10:00:03 INFO a\n  2026-01-05 09:59:58 INFO b\nx 2026-01-01 00:00:00",
         "(engine ring spans 2026-01-05 09:59:58 … 2026-01-05 10:00:03 — " + session + ")"},
        {"yearless orderable", "\t03-01 10:00:00 a\n02-28 23:00:00 b",
         "(engine ring spans 02-28 23:00:00 … 03-01 10:00:00 — " + session + ")"},
        {"crosses new year", "12-31 23:59:58 a\n12-31 23:59:58 b\n01-01 00:00:03 c",
         "(engine ring: 2 distinct timestamps, 12-31 23:59:58 first in the text and "
         "01-01 00:00:03" +
             unordered + session + ")"},
        {"mixed formats", "2026-01-05 10:00:00 a\n01-05 10:00:01 b",
         "(engine ring: 2 distinct timestamps, 2026-01-05 10:00:00 first in the text and "
         "01-05 10:00:01" +
             unordered + session + ")"},
        {"logcat", "--------- beginning of crash\n01-02 03:04:05 E x\n01-02 03:04:09 I y",
         "(engine ring spans 01-02 03:04:05 … 01-02 03:04:09 — log buffers SURVIVE app and "
         "service restarts, and logcat prints its `crash` buffer FIRST, so the oldest thing on "
         "the device is routinely the first thing here — including any \"beginning of crash\" "
         "block)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectLog::engineSpan(c.ring), c.note) << c.name;
}

TEST_F(ConnectLogTest, EngineSectionRedactsAndPlacesTheNote) {
    EXPECT_EQ(log.engineSection("INFO dial 10.0.0.2"), "=== engine ===\nINFO dial <private-ip>");
    EXPECT_EQ(log.engineSection("2026-01-05 10:00:00 x"),
              "=== engine ===\n(engine ring: one timestamp, 2026-01-05 10:00:00)\n"
              "2026-01-05 10:00:00 x");
}

TEST_F(ConnectLogTest, TrailSectionCarriesTheAdoptedNoteOnlyWithoutADial) {
    log.add("tunnel: native says connected");
    const QString dump = log.dump();
    EXPECT_EQ(log.trailSection(dump), "=== connect trail ===\n" + dump);
    flags.adoptedLiveTunnel = true;
    const QString adopted = log.trailSection(dump);
    EXPECT_TRUE(adopted.startsWith("=== connect trail ===\n(this app process did NOT dial this "
                                   "tunnel — it was already up"));
    EXPECT_TRUE(adopted.endsWith("reconnect and export again.)\n" + dump));
    flags.dialedThisProcess = true;
    EXPECT_EQ(log.trailSection(dump), "=== connect trail ===\n" + dump);
}

TEST_F(ConnectLogTest, ExportDocumentJoinsTheSectionsThatExist) {
    EXPECT_FALSE(log.exportDocument(std::nullopt));
    EXPECT_FALSE(log.exportDocument(QString(" \n\t")));
    EXPECT_EQ(*log.exportDocument(QString("INFO up")), "=== engine ===\nINFO up");

    log.add("config: applied");
    EXPECT_EQ(*log.exportDocument(std::nullopt), "=== connect trail ===\n+0.0s config: applied");
    EXPECT_EQ(*log.exportDocument(QString("INFO up")),
              "=== connect trail ===\n+0.0s config: applied\n\n=== engine ===\nINFO up");
}

TEST(ConnectLogExport, WritesTheFileAndReplacesAPlantedLink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString victim = dir.filePath("victim.txt");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    const QString path = dir.filePath("velk-vpn-logs.txt");
    ASSERT_TRUE(QFile::link(victim, path));

    auto written = ConnectLog::writeExport("=== connect trail ===\n+0.0s ✓", dir.path());
    ASSERT_TRUE(written) << written.error().toStdString();
    EXPECT_EQ(*written, path);
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(out.readAll()), "=== connect trail ===\n+0.0s ✓");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), "keep");

    EXPECT_FALSE(ConnectLog::writeExport("x", dir.filePath("missing/folder")));
}

// Profile folders are often named in the user's own script; the replacing move must find
// the temporary file and the target there (on Windows through the wide path form).
TEST(ConnectLogExport, WritesIntoAFolderWithANonAsciiName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QString::fromUtf8("Пользователь ログ ü"));
    ASSERT_TRUE(QDir().mkpath(folder));

    auto written = ConnectLog::writeExport("=== engine ===\nINFO up", folder);
    ASSERT_TRUE(written) << written.error().toStdString();
    EXPECT_EQ(*written, QDir(folder).filePath("velk-vpn-logs.txt"));
    QFile out(*written);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), "=== engine ===\nINFO up");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"velk-vpn-logs.txt"});
}

} // namespace
} // namespace velk
