// The entry-address book: merge, narrowing, sightings, withdrawal, dead marks and pools, in
// virtual time.
#include "core/async/fake_scheduler.h"
#include "core/links/endpoint_assignment.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/entry_address_book.h"
#include "remote_config_fixture.h"

#include <QJsonArray>

namespace velk {
namespace {

using test_support::jsonObject;

// Times are in milliseconds, so advance(1) after a whole number of minutes lands just past a
// limit. The tests use this to show on which side of a time window its exact end belongs.
constexpr Millis kMinute = 60 * 1000;
// The four addresses ascend and lie outside the private ranges that entry lists drop. Pools are
// expected in ascending order, so {A, B, C} in a pool assertion checks order as well as content.
const QString A = QStringLiteral("45.1.1.1");
const QString B = QStringLiteral("45.1.1.2");
const QString C = QStringLiteral("45.1.1.3");
const QString D = QStringLiteral("45.1.1.4");

// entry_rotate is written even when the caller leaves it out, so a trusted document built with the
// default switches rotation off for hk-1.
QJsonObject entryDoc(const QStringList& hk1, bool rotate = false) {
    return QJsonObject{{"entry_ips", QJsonObject{{"hk-1", QJsonArray::fromStringList(hk1)}}},
                       {"entry_rotate", rotate}};
}

class EntryTrust : public ::testing::Test {
protected:
    // Members initialise in declaration order and the initializer of book runs make(), so the
    // scheduler, preferences and deployment must stay above it. Destruction runs in reverse, which
    // lets the book go before the scheduler and store it was given.
    FakeScheduler scheduler;
    MemoryPreferences preferences;
    Deployment deployment = test_support::compiledInDeployment();
    std::unique_ptr<EntryAddressBook> book = make();

    // The store belongs to the fixture and the book gets only a pointer, so a book made by
    // relaunch() can read what the previous one persisted, while anything held only in memory is
    // gone.
    std::unique_ptr<EntryAddressBook> make() {
        return std::make_unique<EntryAddressBook>(EntryAddressBook::Deps{
            .scheduler = scheduler,
            .preferences = &preferences,
            .builtinEntryIps = deployment.builtinEntryIps(),
        });
    }

    // Another launch over the same preferences.
    void relaunch() { book = make(); }

    // A trusted document merges its entry map, then its pool; an untrusted one only the map.
    void trusted(const QJsonObject& doc) {
        book->mergeEntryIps(doc, true);
        book->mergeEntryPool(doc);
    }
    void untrusted(const QStringList& hk1) { book->mergeEntryIps(entryDoc(hk1), false); }
};

// An untrusted list works as a filter over addresses already known from trusted input, and a
// filter that would leave nothing is ignored. entryIps() shows the narrowed result, while
// trustedEntryIps() keeps the last trusted map.
TEST_F(EntryTrust, UntrustedDocumentNeverAddsAnAddress) {
    trusted(entryDoc({A, B}));
    untrusted({C});
    EXPECT_EQ(book->entryIps().value("hk-1"), (QStringList{A, B})); // nothing left: kept
    // Trimming turns the first item into B, the second B is a duplicate, and C and the private
    // address are not known, so one entry remains.
    untrusted({" " + B, C, "10.0.0.1", B});
    EXPECT_EQ(book->entryIps(), (EntryAddressBook::EntryMap{{"hk-1", {B}}}));
    EXPECT_EQ(book->trustedEntryIps().value("hk-1"), (QStringList{A, B}));

    // A trusted document that drops A: A stays known while its sighting is under an hour old.
    trusted(entryDoc({B}));
    // A sighting of exactly 60 minutes still counts. The effective list was just {B}, yet the
    // untrusted document brings back A, because it is filtered against the known addresses and not
    // against the current list.
    scheduler.advance(60 * kMinute);
    untrusted({A});
    EXPECT_EQ(book->entryIps().value("hk-1"), QStringList{A});
    // One millisecond later A is forgotten, which also shows that being named by the untrusted
    // document did not renew its trusted sighting.
    scheduler.advance(1);
    EXPECT_FALSE(book->trustedKnownIpsFor("hk-1").contains(A));
    trusted(entryDoc({B}));
    untrusted({A});
    EXPECT_EQ(book->entryIps().value("hk-1"), QStringList{B});
}

TEST_F(EntryTrust, BuiltInAddressesAreKnownUntilATrustedMapArrives) {
    // value() gives an empty string when the list is too short, so the assertion below stops the
    // test before it could go on with no real address.
    const QString builtin = book->builtinEntryIps().value("hk-1").value(1);
    ASSERT_FALSE(builtin.isEmpty());
    untrusted({builtin, A});
    EXPECT_EQ(book->entryIps().value("hk-1"), QStringList{builtin});
    EXPECT_EQ(book->trustedEntryIps(), EntryAddressBook::EntryMap{});
    EXPECT_EQ(book->entryIpsFor("hk-1"), QStringList{builtin});
    EXPECT_EQ(book->entryIpsFor("mr-1"), std::nullopt); // not in the effective map
}

// Withdrawal depends on when untrusted documents last named an address. C is named at minute 0
// only, so its silence is 30 minutes at the first check and 61 at the second.
TEST_F(EntryTrust, MirrorsWithdrawAnAddressAfterAnHourOfSilence) {
    trusted(entryDoc({A, B, C}, true));
    untrusted({A, B, C});
    scheduler.advance(30 * kMinute);
    trusted(entryDoc({A, B, C}, true));
    // This narrows entryIps() to A and B, but the pool still offers C: it is built from the
    // trusted addresses and loses one only by withdrawal or a dead mark.
    untrusted({A, B});
    // Mirrors watched for only half an hour: nothing withdrawn yet.
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
    EXPECT_FALSE(book->untrustedWithdrew("hk-1", C, scheduler.wallNow()));

    scheduler.advance(31 * kMinute);
    trusted(entryDoc({A, B, C}, true));
    untrusted({A, B});
    EXPECT_TRUE(book->untrustedWithdrew("hk-1", C, scheduler.wallNow()));
    EXPECT_FALSE(book->untrustedWithdrew("hk-1", A, scheduler.wallNow()));
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{A, B}));

    // Every held address withdrawn: the held list is used unchanged.
    scheduler.advance(64 * kMinute);
    // At minute 125 A and B were last named by a mirror 64 minutes ago and C 125 minutes ago, so
    // all three are withdrawn. The pool comes back ascending although the document lists them as
    // C, B, A.
    trusted(entryDoc({C, B, A}, true));
    untrusted({D});
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
}

// With rotation off, endpointOrder() is empty and pickEndpoint() keeps the pinned address. The pin
// is left only when it is a held address that the mirrors have withdrawn; here C was last named 61
// minutes ago.
TEST_F(EntryTrust, PickEndpointLeavesAWithdrawnPin) {
    trusted(entryDoc({A, B, C}));
    untrusted({A, B, C});
    scheduler.advance(61 * kMinute);
    trusted(entryDoc({A, B, C}));
    untrusted({A, B});
    ASSERT_FALSE(book->entryRotationEnabledFor("hk-1"));
    EXPECT_TRUE(book->endpointOrder("hk-1", "reality", "key", {}).isEmpty());
    EXPECT_EQ(book->pickEndpoint("hk-1", "reality", A, "key", {}), A);
    EXPECT_EQ(book->pickEndpoint("hk-1", "reality", D, "key", {}), D); // not held
    // The replacement is the first of hrwOrder() over the remaining pool, so the same key and
    // transport lead to the same address.
    const QString moved = book->pickEndpoint("hk-1", "reality", C, "key", {});
    EXPECT_TRUE(moved == A || moved == B) << moved.toStdString();
    EXPECT_EQ(moved, hrwOrder("key", "reality", {A, B}).first());
    // The only other address dead: the pool keeps what is left.
    book->noteEntryDead(A);
    EXPECT_EQ(book->pickEndpoint("hk-1", "reality", C, "key", {}), B);
}

TEST_F(EntryTrust, DeadAddressesLeaveThePoolForThirtyMinutes) {
    trusted(entryDoc({A, B, C}, true));
    book->noteEntryDead(" " + A + " ");
    // A blank address is ignored after trimming; the pool below lacks only A.
    book->noteEntryDead("  ");
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{B, C}));
    // A dead mark ends at exactly 30 minutes, unlike a sighting, which is still valid at exactly
    // 60.
    scheduler.advance(30 * kMinute - 1);
    trusted(entryDoc({A, B, C}, true)); // keep the sightings fresh
    EXPECT_FALSE(book->isLive(A));
    scheduler.advance(1);
    EXPECT_TRUE(book->isLive(A));
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{A, B, C}));
    for (const QString& ip : {A, B, C})
        book->noteEntryDead(ip);
    EXPECT_EQ(book->endpointPoolFor("hk-1"), (QStringList{A, B, C})); // all dead: whole
    // A pick always has an answer.
    EXPECT_FALSE(book->pickEndpoint("hk-1", "reality", {}, "key", {}).isEmpty());
}

TEST_F(EntryTrust, AClockMovedBackDoesNotStretchADeadMark) {
    trusted(entryDoc({A, B}, true));
    book->noteEntryDead(A);
    // Were the end of the mark compared with the wall clock alone, a two-hour step back would
    // stretch it to 150 minutes. It must end after 30 minutes of advanced time.
    scheduler.jumpWallClock(-120 * kMinute);
    EXPECT_FALSE(book->isLive(A));
    scheduler.advance(30 * kMinute - 1);
    EXPECT_FALSE(book->isLive(A));
    scheduler.advance(1);
    EXPECT_TRUE(book->isLive(A));
}

TEST_F(EntryTrust, TransportSubPoolsComeFromTheEntryPool) {
    trusted(jsonObject(R"({
        "entry_pool": {"hk-1": ["45.1.1.3", "45.1.1.1", "45.1.1.2", "10.0.0.1", "45.1.1.1"],
                       "mr-1": ["bad"]},
        "hysteria2": {"server_node": "hk-1", "server_pool": ["45.1.1.2", "45.1.1.4"]},
        "node_transports": {"hk-1": {"tuic": {"server_pool": ["45.1.1.3"]},
                                     "xhttp": {"server_node": "mr-1", "server_pool": ["45.1.1.1"]}}},
        "entry_rotate": true})"));
    EXPECT_TRUE(book->entryPoolMode());
    EXPECT_EQ(book->entryPool(), (EntryAddressBook::EntryMap{{"hk-1", {C, A, B}}}));
    EXPECT_EQ(book->transportPools().value("hk-1"),
              (EntryAddressBook::EntryMap{{"hysteria2", {B}}, {"tuic", {C}}}));
    EXPECT_EQ(book->endpointPoolFor("hk-1", "hysteria2"), QStringList{B});
    EXPECT_EQ(book->endpointPoolFor("hk-1", "reality"), (QStringList{A, B, C}));
    EXPECT_TRUE(book->entryRotationEnabledFor("hk-1"));
    EXPECT_FALSE(book->entryRotationEnabledFor("mr-1")); // pool mode ignores entry_rotate
    EXPECT_TRUE(book->endpointPoolFor("mr-1").isEmpty());

    book->noteEntryDead(B);
    // The sub-pool {B} is wholly dead, so the transport borrows the node's live addresses. Once
    // those are dead too, it returns to its own sub-pool and not to the whole pool.
    EXPECT_EQ(book->endpointPoolFor("hk-1", "hysteria2"), (QStringList{A, C}));
    book->noteEntryDead(A);
    book->noteEntryDead(C);
    EXPECT_EQ(book->endpointPoolFor("hk-1", "hysteria2"), QStringList{B});

    // In pool mode an address outside the pool of the given node counts as spare, even when it
    // belongs to another node, as A does for ft-1.
    EXPECT_TRUE(book->servedAsSpare("hk-1", D));
    EXPECT_TRUE(book->servedAsSpare("ft-1", A));
    EXPECT_FALSE(book->servedAsSpare("hk-1", A));
    EXPECT_EQ(book->nodeForEntryIp(C), "hk-1");

    // Without a pool the mode ends but the old pool still identifies addresses.
    trusted(jsonObject(R"({"entry_ips": {"mr-1": ["45.1.1.9"]}})"));
    EXPECT_FALSE(book->entryPoolMode());
    EXPECT_TRUE(book->transportPools().isEmpty());
    EXPECT_FALSE(book->servedAsSpare("hk-1", D));
    EXPECT_EQ(book->nodeForEntryIp(C), "hk-1");
    EXPECT_EQ(book->nodeForEntryIp("45.1.1.9"), "mr-1");
    EXPECT_EQ(book->nodeForEntryIp({}), std::nullopt);
    EXPECT_TRUE(book->trustedKnownIpsFor("hk-1").contains(A));
}

TEST_F(EntryTrust, RestoredSightingsKeepTheLastHour) {
    const Millis now = scheduler.wallNow();
    // Each arg() fills the lowest marker left, so the calls must follow marker order; %1 appears
    // twice and puts A under both hk-1 and ft-1.
    const QString stored = QString(R"({"hk-1": {"%1": %2, "%3": %4, "%5": "%6", "%7": 0,
        "45.1.1.8": 1.5, "45.1.1.9": "x"}, "mr-1": 5, "ft-1": {"%1": %8}})")
                               .arg(A)
                               .arg(now - 2 * 60 * kMinute)
                               .arg(B)
                               .arg(now + 60 * kMinute)
                               .arg(C)
                               .arg(now - 10 * kMinute)
                               .arg(D)
                               .arg(now - 60 * kMinute);
    book->restoreEntrySeen(stored);
    const auto seen = book->entrySeen();
    // A is two hours old and is dropped, B lies an hour ahead and is cut to now, and C is accepted
    // although its time is a quoted string. The values 0, 1.5 and "x" leave no entry.
    EXPECT_EQ(seen.value("hk-1"), (QMap<QString, Millis>{{B, now}, {C, now - 10 * kMinute}}));
    EXPECT_EQ(seen.value("ft-1"), (QMap<QString, Millis>{{A, now - 60 * kMinute}}));
    EXPECT_FALSE(seen.contains("mr-1"));

    // A later sighting wins over an earlier one, whichever comes first.
    book->restoreEntrySeen(QString(R"({"hk-1": {"%1": %2}})").arg(C).arg(now - 50 * kMinute));
    EXPECT_EQ(book->entrySeen().value("hk-1").value(C), now - 10 * kMinute);
    // Restoring merges into what is held, so unusable text must leave the earlier sightings as
    // they were.
    for (const char* junk : {"", "not json", "[1]", "{\"hk-1\": [1]}"}) {
        book->restoreEntrySeen(junk);
        EXPECT_EQ(book->entrySeen(), seen) << junk;
    }
}

TEST_F(EntryTrust, SightingsArePersistedThrottled) {
    auto stored = [this] {
        return preferences.getString(prefkeys::kEntrySeen).value_or(QString());
    };
    trusted(entryDoc({A, B}));
    EXPECT_TRUE(stored().contains(A));
    // Removing the key makes the next write visible: an empty result means that the merge did not
    // persist.
    preferences.remove(prefkeys::kEntrySeen);
    scheduler.advance(kMinute);
    trusted(entryDoc({A, B}));
    EXPECT_EQ(stored(), QString()); // nothing new within 5 minutes
    trusted(entryDoc({A, C}));
    EXPECT_TRUE(stored().contains(C)); // a new address persists at once
    preferences.remove(prefkeys::kEntrySeen);
    scheduler.advance(5 * kMinute - 1);
    trusted(entryDoc({A}));
    EXPECT_EQ(stored(), QString());
    scheduler.advance(1);
    trusted(entryDoc({A}));
    EXPECT_TRUE(stored().contains(A)); // five minutes since the last write
    // Only sightings of the last hour are written; they restore in a new launch.
    scheduler.advance(56 * kMinute);
    // At minute 62 A was last seen at minute 6 and B at minute 1. B is 61 minutes old and is left
    // out, while C and D are seen now.
    trusted(entryDoc({C, D}));
    const QJsonObject written = QJsonDocument::fromJson(stored().toUtf8()).object();
    EXPECT_EQ(written.value("hk-1").toObject().keys(), (QStringList{A, C, D}));
    relaunch();
    book->restoreEntrySeen(stored());
    EXPECT_EQ(book->entrySeen().value("hk-1").keys(), (QStringList{A, C, D}));
}

} // namespace
} // namespace velk
