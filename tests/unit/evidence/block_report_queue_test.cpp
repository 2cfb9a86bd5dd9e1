// The block-report queue in virtual time: caps and duplicates, network stamps, held
// verdicts, flushes that end early, persistence across a restart.
#include "core/model/preference_keys.h"
#include "core/state/block_reports_state.h"
#include "evidence_fixture.h"

#include <QTemporaryDir>

namespace velk::test_support {
namespace {

// Compared exactly with the log, so any change to the wording of the held line has to be made here
// as well.
const QString kHeldAnother = QStringLiteral(
    "entry-IP verdicts held: 45.1.1.1 was seen dead on another network, and only the network "
    "that carried a report can tell a blocked address from a broken uplink. Kept for if this "
    "device is back on it.");

// The store is declared before the run that keeps using it, and the references come last because
// members are initialised in declaration order.
class BlockReportQueueTest : public ::testing::Test {
protected:
    MemoryPreferences store;
    AppRun run{store};
    BlockReportsState& state = run.app->blockReports();
    // Refers to the object that run.queue owns, so it must not be used once a test has reset that
    // pointer.
    BlockReportQueue& queue = *run.queue;

    QStringList queued() const { return state.pendingBlockReports; }
    QStringList stored() const {
        return store.getStringList(prefkeys::kPendingBlockReports).value_or(QStringList{"<none>"});
    }
    QStringList storedStamps() const {
        return store.getStringList(prefkeys::kIpReportNet).value_or(QStringList{"<none>"});
    }
    // Moves virtual time on by a minute so that the sends started by the flush have finished when
    // the test looks at the result.
    void flush() {
        queue.flushBlockReports();
        run.scheduler->advance(60'000);
    }
};

// A report equal to a queued one and a report with an empty value are both dropped. Beyond a
// kind's cap the oldest entry of that kind makes room.
TEST_F(BlockReportQueueTest, DuplicatesAreKeptOnceAndEveryKindHasItsCap) {
    queue.queueBlockReport("front", "a.example");
    queue.queueBlockReport("front", "a.example");
    queue.queueBlockReport("ip", "");
    EXPECT_EQ(queued(), QStringList{"front|a.example"});

    struct CapCase {
        QString kind;
        int cap;
    };
    const CapCase cases[] = {{"front", 4}, {"ip", 16}, {"transport", 8}, {"transportok", 4}};
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        state.pendingBlockReports.clear();
        // Queues one more than the cap. For "front" that is p0 to p4 with a cap of 4, which leaves
        // p1 to p4.
        for (int i = 0; i <= c.cap; ++i)
            queue.queueBlockReport(c.kind, QStringLiteral("p%1").arg(i));
        QStringList newest;
        for (int i = 1; i <= c.cap; ++i)
            newest << c.kind + QStringLiteral("|p%1").arg(i);
        EXPECT_EQ(queued(), newest);
        // Holds without advancing the scheduler, so the list is persisted as part of queueing.
        EXPECT_EQ(stored(), newest);
    }
}

TEST_F(BlockReportQueueTest, TheTotalCapEvictsTheOldestEntryOfAKnownKindFirst) {
    QStringList legacy;
    for (int i = 0; i < 30; ++i)
        legacy << QStringLiteral("legacy|%1").arg(i);
    state.pendingBlockReports = legacy;
    queue.queueBlockReport("ip", "45.1.1.1");
    queue.queueBlockReport("front", "f.example");
    EXPECT_EQ(queued().size(), 32);
    queue.queueBlockReport("ip", "45.1.1.2");
    EXPECT_EQ(queued(), (legacy + QStringList{"front|f.example", "ip|45.1.1.2"}));
    // The stamp of the evicted address goes with it.
    EXPECT_EQ(state.ipReportNet.keys(), QStringList{"45.1.1.2"});

    // With no entry of a known kind left, the oldest entry goes.
    state.pendingBlockReports = legacy + QStringList{"other|1", "other|2"};
    // Makes 33 entries, one over the cap, before the next call adds a 34th. Two have to go, so
    // "legacy|2" becomes the first, which a single eviction would not achieve.
    state.pendingBlockReports << "other|3";
    queue.queueBlockReport("unknownkind", "x");
    EXPECT_EQ(queued().size(), 32);
    EXPECT_EQ(queued().first(), "legacy|2");
}

// A stamp records on which network an address was seen dead. It is stored as "address|network",
// and a later flush compares it with the current network.
TEST_F(BlockReportQueueTest, DeadAddressesAreStampedWithTheNetworkAndPersisted) {
    queue.queueBlockReport("ip", "45.1.1.1");
    EXPECT_EQ(state.ipReportNet, (QMap<QString, QString>{{"45.1.1.1", "net-a"}}));
    EXPECT_EQ(storedStamps(), QStringList{"45.1.1.1|net-a"});

    // Two readings that disagree name no network.
    run.networkKey.script = {"net-b", "net-c"};
    queue.queueBlockReport("ip", "45.1.1.2");
    EXPECT_EQ(state.ipReportNet.value("45.1.1.2"), "-");
    // A stamp is never replaced.
    EXPECT_EQ(state.ipReportNet.value("45.1.1.1"), "net-a");
}

// Only the address verdict depends on the network. The front report goes out at once, while the
// address waits until the device is back on net-a.
TEST_F(BlockReportQueueTest, AVerdictIsHeldOnAnotherNetworkAndSentOnReturn) {
    queue.queueBlockReport("ip", "45.1.1.1");
    queue.queueBlockReport("front", "f.example");
    run.networkKey.key = "net-b";
    flush();
    EXPECT_EQ(run.sender->calls, QStringList{"front(f.example,dev-1)"});
    EXPECT_EQ(queued(), QStringList{"ip|45.1.1.1"});
    EXPECT_EQ(run.logLines(), QStringList{kHeldAnother});

    // Held again: the line is written once per process.
    flush();
    EXPECT_EQ(run.logLines().size(), 1);

    run.networkKey.key = "net-a";
    flush();
    EXPECT_EQ(run.sender->calls.last(), "ip(45.1.1.1,dev-1)");
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_TRUE(state.ipReportNet.isEmpty());
    // The sent entry and its stamp are removed from the store too, leaving empty lists rather than
    // missing keys.
    EXPECT_EQ(stored(), QStringList{});
    EXPECT_EQ(storedStamps(), QStringList{});
}

// The stamp is the network part as stored, and where is how the log line words it.
struct HeldCase {
    QString stamp;
    QString where;
};

TEST(BlockReportQueueHeld, TheHeldLineNamesWhatIsKnownOfTheNetwork) {
    // "-" is the stamp left by two readings that disagreed. Each case gets its own store and run
    // because the line is written only once per run.
    const HeldCase cases[] = {
        {"-", "a network this device could not name"},
        {"", "a network not yet identified"},
        {"net-z", "another network"},
    };
    for (const HeldCase& c : cases) {
        MemoryPreferences store;
        // As stored by an earlier run: a flush persists without stamping.
        store.setStringList(prefkeys::kPendingBlockReports, {"ip|45.1.1.1"});
        store.setStringList(prefkeys::kIpReportNet, {"45.1.1.1|" + c.stamp});
        AppRun run(store);
        // Brings the stored lists into the state, and has to come before the flush, which works on
        // the state.
        run.app->blockReports().restore(run.app->preferences());
        run.queue->flushBlockReports();
        run.scheduler->advance(1000);
        EXPECT_TRUE(run.sender->calls.isEmpty()) << c.stamp.toStdString();
        EXPECT_EQ(run.logLines(),
                  QStringList{"entry-IP verdicts held: 45.1.1.1 was seen dead on " + c.where +
                              ", and only the network that carried a report can tell a blocked "
                              "address from a broken uplink. Kept for if this device is back on "
                              "it."});
    }
}

// Entries are put straight into the state, because some of these shapes should reach the flush
// exactly as written. Of the twelve, six are sent in queue order, three are dropped and three
// stay.
TEST_F(BlockReportQueueTest, EveryKindIsSentWithItsFieldsAndMalformedEntriesAreDropped) {
    state.pendingBlockReports = {
        "garbage",          // no separator: kept, skipped
        "|x",               // starts with it: kept, skipped
        "transportok@hk-1", // no separator either: kept, skipped
        "transportok|hysteria2@hk-1|2048|45.1.1.1",
        "transportok|tuic@hk-1|fast", // kbps not a number: 0
        "transportok|tuic@hk-1",      // fewer than two parts: dropped
        "transportok|@hk-1|1|2",      // no transport: dropped
        "transport|tuic@hk-1|45.1.1.2",
        "transport|xhttp@mr-1",
        "transport|nohost", // no "@": dropped
        "front|f.example",
        "ip|45.1.1.3", // never stamped: sent
    };
    flush();
    EXPECT_EQ(run.sender->calls, (QStringList{
                                     "transport(hysteria2,dev-1,45.1.1.1,ok,hk-1,2048)",
                                     "transport(tuic,dev-1,,ok,hk-1,0)",
                                     "transport(tuic,dev-1,45.1.1.2,failed,hk-1,0)",
                                     "transport(xhttp,dev-1,,failed,mr-1,0)",
                                     "front(f.example,dev-1)",
                                     "ip(45.1.1.3,dev-1)",
                                 }));
    EXPECT_EQ(queued(), (QStringList{"garbage", "|x", "transportok@hk-1"}));
    EXPECT_EQ(stored(), queued());
}

TEST_F(BlockReportQueueTest, AFlushCutShortByTheTunnelKeepsWhatWasNotAccepted) {
    for (const char* host : {"a.example", "b.example", "c.example"})
        queue.queueBlockReport("front", host);
    queue.queueBlockReport("ip", "45.1.1.1");
    // Each report takes a second; the tunnel goes down 1.5 s into the flush.
    bool tunnelUp = true;
    run.sender->delay = 1000;
    // Captures the flag by reference, so changing it later also affects a send that is already
    // under way.
    run.sender->accept = [&tunnelUp](const QString&) {
        return tunnelUp;
    };
    queue.flushBlockReports();
    // Sends run one after another. The first is accepted at 1 s, and the second is still open at
    // 1.5 s and gets its answer at 2 s, when the tunnel is down.
    run.scheduler->advance(1500);
    tunnelUp = false;
    // Queued while the flush runs: left for a later flush.
    queue.queueBlockReport("front", "d.example");
    // A second flush while one runs does nothing.
    queue.flushBlockReports();
    run.scheduler->advance(60'000);

    // The refused sends do not stop the flush, so all four original entries are tried, but neither
    // the new entry nor the second flush adds a fifth call.
    EXPECT_EQ(run.sender->calls.size(), 4);
    const QStringList rest{"front|b.example", "front|c.example", "ip|45.1.1.1", "front|d.example"};
    EXPECT_EQ(queued(), rest);
    EXPECT_EQ(stored(), rest);
    EXPECT_EQ(storedStamps(), QStringList{"45.1.1.1|net-a"});
    EXPECT_FALSE(state.flushing);
}

TEST_F(BlockReportQueueTest, DestroyedMidFlushItTouchesNothingAfterwards) {
    queue.queueBlockReport("front", "a.example");
    run.sender->delay = 1000;
    // Goes through run.queue and later reads only the state, since the fixture's queue reference
    // is dead after the reset.
    run.queue->flushBlockReports();
    run.queue.reset();
    // Runs past the moment at which the send would have finished. The entry stays because its
    // result no longer reaches a queue.
    run.scheduler->advance(5000);
    EXPECT_EQ(state.pendingBlockReports, QStringList{"front|a.example"});
}

TEST(BlockReportQueueRestart, TheQueueAndItsStampsSurviveARestart) {
    QTemporaryDir dir;
    auto opened = SettingsPreferences::openIni(dir.filePath("prefs.ini"));
    ASSERT_TRUE(opened);
    std::unique_ptr<SettingsPreferences> disk = std::move(*opened);
    QStringList queuedBefore;
    QMap<QString, QString> stampsBefore;
    {
        AppRun first(*disk);
        first.queue->queueBlockReport("ip", "45.1.1.1");
        first.networkKey.key = "net-b";
        first.queue->queueBlockReport("ip", "45.1.1.2");
        first.queue->queueBlockReport("transport", "tuic@hk-1|45.1.1.1");
        first.queue->queueBlockReport("transportok", "hysteria2@hk-1|900");
        first.scheduler->runDue();
        queuedBefore = first.app->blockReports().pendingBlockReports;
        stampsBefore = first.app->blockReports().ipReportNet;
    }
    // The store may be closed only after the first run, which refers to it, has left its scope. It
    // is closed before the same file is opened again.
    disk.reset();
    auto reopened = SettingsPreferences::openIni(dir.filePath("prefs.ini"));
    ASSERT_TRUE(reopened);
    AppRun second(**reopened);
    second.app->blockReports().restore(second.app->preferences());
    EXPECT_EQ(second.app->blockReports().pendingBlockReports, queuedBefore);
    EXPECT_EQ(second.app->blockReports().ipReportNet, stampsBefore);
    EXPECT_EQ(stampsBefore, (QMap<QString, QString>{{"45.1.1.1", "net-a"}, {"45.1.1.2", "net-b"}}));

    // On net-b only the verdict reached there is sent.
    second.networkKey.key = "net-b";
    second.queue->flushBlockReports();
    second.scheduler->advance(1000);
    EXPECT_EQ(second.sender->calls,
              (QStringList{"ip(45.1.1.2,dev-1)", "transport(tuic,dev-1,45.1.1.1,failed,hk-1,0)",
                           "transport(hysteria2,dev-1,,ok,hk-1,900)"}));
    EXPECT_EQ(second.app->blockReports().pendingBlockReports, QStringList{"ip|45.1.1.1"});
}

} // namespace
} // namespace velk::test_support
