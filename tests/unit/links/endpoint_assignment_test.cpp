/*
 * Checks how a device key spreads its transports over a pool of entry addresses, and how a group
 * divides its members among transport kinds. hrwScore hashes key, transport and address; hrwOrder
 * ranks a pool by that score; assignEndpoints weighs load and distance in the transport order as
 * well as rank; endpointOrderFor puts the assigned address at the head of a fallback list. Helpers
 * that read, clean and filter address pools are tested on their own. Where exact addresses depend
 * on hashes, the tests loop over many device keys and check the rule instead of fixed results.
 */
#include "core/links/endpoint_assignment.h"

#include <QSet>
#include <gtest/gtest.h>
#include <random>

namespace velk {
namespace {

// These values pin the hashed bytes, including the zero byte between the parts. Any change to them
// would reorder the pools and so move devices to other addresses. Clearing the top bit keeps a
// score non-negative in a signed 64-bit integer: 8badde10c760e9b7 becomes 0badde10c760e9b7, the
// first number below.
TEST(EndpointAssignment, HrwScoreKnownAnswers) {
    // Computed outside the code with
    //   printf '%s\0%s\0%s' KEY TRANSPORT ADDRESS | sha256sum
    // taking the first 16 hex digits and clearing the top bit.
    // a/b/c: 8badde10c760e9b7 (top bit set, cleared here).
    EXPECT_EQ(hrwScore("a", "b", "c"), 841572869034011063LL);
    // 2eb321b019c54f9b
    EXPECT_EQ(hrwScore("device-1", "hysteria2", "198.51.100.7"), 3365070386806214555LL);
    // 1ec51fa37cde48ea
    EXPECT_EQ(hrwScore("device-1", "reality", "198.51.100.7"), 2217213178584910058LL);
    // 182215075c21cfdf
    EXPECT_EQ(hrwScore("user-42", "shadowsocks", "203.0.113.9"), 1738975527473106911LL);
    // three empty texts: 96a296d224f285c6
    EXPECT_EQ(hrwScore("", "", ""), 1631031844368713158LL);
    // UTF-8 key: 3716f2ac2fc519ef
    EXPECT_EQ(hrwScore("ключ", "tuic", "45.1.2.3"), 3969626942923413999LL);
}

TEST(EndpointAssignment, HrwOrderSortsByScoreThenText) {
    const QStringList pool{"45.0.0.1", "45.0.0.2", "45.0.0.3", "45.0.0.4", "45.0.0.5"};
    const QStringList order = hrwOrder("device-1", "tuic", pool);
    ASSERT_EQ(order.size(), pool.size());
    for (qsizetype i = 1; i < order.size(); ++i)
        EXPECT_GE(hrwScore("device-1", "tuic", order[i - 1]),
                  hrwScore("device-1", "tuic", order[i]));
    // Together with the size check above, equal sets prove that the order is a permutation: the
    // five pool addresses are distinct, so none can be lost or repeated.
    EXPECT_EQ(QSet<QString>(order.begin(), order.end()), QSet<QString>(pool.begin(), pool.end()));
    // Input order does not matter; duplicates (equal scores) sit together, by text.
    QStringList reversed(pool.rbegin(), pool.rend());
    EXPECT_EQ(hrwOrder("device-1", "tuic", reversed), order);
    const QStringList dup = hrwOrder("k", "t", {"45.0.0.9", "45.0.0.8", "45.0.0.9"});
    EXPECT_EQ(dup.count("45.0.0.9"), 2);
    EXPECT_EQ(dup.indexOf("45.0.0.9") + 1, dup.lastIndexOf("45.0.0.9"));
    EXPECT_TRUE(hrwOrder("k", "t", {}).isEmpty());
}

TEST(EndpointAssignment, Ipv4KeyReadsLeadingZerosAsDecimalAndRefusesOtherForms) {
    // The octets are the digits of a base-256 number: 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 =
    // 16909060.
    EXPECT_EQ(ipv4Key("1.2.3.4"), 16909060);
    EXPECT_EQ(ipv4Key("0.0.0.0"), 0);
    // The highest address does not fit a signed 32-bit integer, so the key must be wider. That
    // also leaves -1 free to mean "not an address", distinct from the valid key 0.
    EXPECT_EQ(ipv4Key("255.255.255.255"), 4294967295LL);
    EXPECT_EQ(ipv4Key("010.0.0.1"), 10LL * 16777216 + 1); // leading zeros are decimal
    for (const char* bad : {"1.2.3", "256.1.1.1", "01234.1.1.1", "1.2.3.4.5", "1..3.4", "a.b.c.d",
                            " 1.2.3.4", "+1.2.3.4", "-1.2.3.4", "", "::1"})
        EXPECT_EQ(ipv4Key(bad), -1) << bad;
}

TEST(EndpointAssignment, SortedEntryPoolTrimsDeduplicatesAndSortsNumerically) {
    EXPECT_EQ(sortedEntryPool({"10.0.0.2 ", "9.0.0.2", "10.0.0.2", ""}),
              (QStringList{"9.0.0.2", "10.0.0.2"}));
    // Numeric, not textual, order; non-addresses first, by text.
    EXPECT_EQ(sortedEntryPool({"45.0.0.10", "zeta", "45.0.0.9", " alpha", "100.0.0.1"}),
              (QStringList{"alpha", "zeta", "45.0.0.9", "45.0.0.10", "100.0.0.1"}));
    EXPECT_TRUE(sortedEntryPool({" ", ""}).isEmpty());
}

TEST(EndpointAssignment, DialablePoolFiltersEveryTransportButReality) {
    const QStringList mixed{"45.1.1.1", "10.0.0.1", "45.1.1.2"};
    // Reality keeps the private 10.0.0.1. The other calls, including the one that names no
    // transport, drop it and keep the order of the rest.
    EXPECT_EQ(dialablePool(mixed, "reality"), mixed);
    EXPECT_EQ(dialablePool(mixed), (QStringList{"45.1.1.1", "45.1.1.2"}));
    EXPECT_EQ(dialablePool(mixed, "hysteria2"), (QStringList{"45.1.1.1", "45.1.1.2"}));
    const QStringList clean{"45.1.1.1", "45.1.1.2"};
    EXPECT_EQ(dialablePool(clean, "tuic"), clean);
    // A pool that is not empty can still filter down to nothing, so callers have to expect an
    // empty result.
    EXPECT_TRUE(dialablePool({"192.168.1.1"}, "tuic").isEmpty());
}

QStringList poolOf(int n, int base = 1) {
    QStringList pool;
    for (int i = 0; i < n; ++i)
        pool << QStringLiteral("45.%1.%2.%3").arg(base).arg(i / 200).arg(i % 200 + 1);
    return pool;
}

TEST(EndpointAssignment, EmptyPoolAssignsNothingAndOneAddressTakesEveryTransport) {
    EXPECT_TRUE(assignEndpoints("k", {}).isEmpty());
    // A proven address does not stand in for an empty pool.
    EXPECT_TRUE(endpointOrderFor("k", "tuic", {}, {"45.0.0.1"}).isEmpty());
    const auto one = assignEndpoints("k", {"45.0.0.1"});
    ASSERT_EQ(one.size(), 5);
    for (const QString& t : assignmentTransports())
        EXPECT_EQ(one.value(t), "45.0.0.1");
    EXPECT_EQ(endpointOrderFor("k", "xhttp", {"45.0.0.1"}, {"45.0.0.1", "45.0.0.9"}),
              QStringList{"45.0.0.1"});
}

TEST(EndpointAssignment, TwoAddressPoolSharesByLoadThenDistanceInTheFixedOrder) {
    // hysteria2 and tuic take different addresses; xhttp goes to the address whose
    // transports lie furthest from index 2 (hysteria2 at 0 beats tuic at 1).
    for (int device = 0; device < 200; ++device) {
        const QString key = QStringLiteral("device-%1").arg(device);
        const QStringList pool{"45.0.0.1", "45.0.0.2"};
        const auto a = assignEndpoints(key, pool);
        ASSERT_EQ(a.size(), 5);
        // hysteria2 is placed first, while both addresses are still empty, so load and distance
        // cannot matter and its own best-ranked address wins.
        EXPECT_EQ(a.value("hysteria2"), hrwOrder(key, "hysteria2", pool).first());
        // tuic goes to the address with no load even when its own ranking prefers the other one.
        EXPECT_NE(a.value("hysteria2"), a.value("tuic"));
        EXPECT_EQ(a.value("xhttp"), a.value("hysteria2"));
        // reality (3): hysteria2+xhttp hold one address (load 2), tuic the other (load 1).
        EXPECT_EQ(a.value("reality"), a.value("tuic"));
        // shadowsocks (4): loads 2 and 2; nearest index 2 (xhttp) vs 3 (reality): further
        // is the hysteria2/xhttp address.
        EXPECT_EQ(a.value("shadowsocks"), a.value("hysteria2"));
    }
}

TEST(EndpointAssignment, ThreeAddressPoolTiesGoToTheEarlierInRendezvousOrder) {
    for (int device = 0; device < 200; ++device) {
        const QString key = QStringLiteral("device-%1").arg(device);
        const QStringList pool{"45.0.0.1", "45.0.0.2", "45.0.0.3"};
        const auto a = assignEndpoints(key, pool);
        const QSet<QString> first3{a.value("hysteria2"), a.value("tuic"), a.value("xhttp")};
        // Load is compared before distance, so the first three transports each find an empty
        // address. Once reality has joined hysteria2, that address has load 2 and is out of the
        // running for shadowsocks.
        EXPECT_EQ(first3.size(), 3);
        // reality (3): every address has load 1; distances 3, 2, 1: hysteria2's address.
        EXPECT_EQ(a.value("reality"), a.value("hysteria2"));
        // shadowsocks (4): tuic's (distance 3) and xhttp's (2) have load 1: tuic's.
        EXPECT_EQ(a.value("shadowsocks"), a.value("tuic"));
    }
}

TEST(EndpointAssignment, FourAddressPoolSharesTheFurthestAddress) {
    // Four addresses, each holding one transport: shadowsocks (4) shares the one whose
    // transport is furthest away in the fixed order, hysteria2's (distance 4).
    for (int device = 0; device < 200; ++device) {
        const QString key = QStringLiteral("d%1").arg(device);
        const QStringList pool{"45.0.0.1", "45.0.0.2", "45.0.0.3", "45.0.0.4"};
        const auto a = assignEndpoints(key, pool);
        // The other three addresses hold tuic at distance 3, xhttp at 2 and reality at 1, all with
        // the same load of 1.
        EXPECT_EQ(a.value("shadowsocks"), a.value("hysteria2"));
    }
}

TEST(EndpointAssignment, EndpointOrderIsPrimaryRunnerUpProvenThenRendezvous) {
    const QStringList pool = poolOf(8);
    const QString key = "device-7";
    const auto assigned = assignEndpoints(key, pool);
    const QStringList order = hrwOrder(key, "xhttp", pool);
    // Taking the proven address from the very end of the ranking makes its rise to third place
    // visible.
    const QString proven = order.last();
    const QStringList result =
        endpointOrderFor(key, "xhttp", pool, {"45.9.9.9", proven, assigned.value("xhttp")});
    ASSERT_EQ(result.size(), pool.size());
    EXPECT_EQ(result[0], assigned.value("xhttp"));
    // Load sharing may give xhttp an address that is not its top-ranked one. The runner-up is then
    // the top-ranked address: for a ranking A, B, C with B assigned, the result starts B, A.
    const QString runnerUp = order[0] == result[0] ? order[1] : order[0];
    EXPECT_EQ(result[1], runnerUp);
    // The last-ranked address can itself be the assigned one. It then already stands first, and
    // third place goes to the next address in the ranking.
    if (proven != result[0] && proven != result[1]) {
        EXPECT_EQ(result[2], proven);
    }
    EXPECT_FALSE(result.contains("45.9.9.9")); // proven but not in the pool
    QStringList rest;
    for (const QString& a : order)
        if (!result.mid(0, 3).contains(a))
            rest << a;
    EXPECT_EQ(result.mid(3), rest);
    // A name outside the assignment starts from its own rendezvous order.
    const QStringList cdn = endpointOrderFor(key, "cdn", pool, {});
    EXPECT_EQ(cdn, hrwOrder(key, "cdn", pool));
}

TEST(EndpointAssignment, AssignmentIsStableSpreadAndMovesLittleOverRandomPools) {
    // The fixed seed repeats the same rounds on each run with the same standard library, so a
    // reported round number can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> octet(1, 254);
    std::uniform_int_distribution<int> size(1, 12);
    const QStringList& transports = assignmentTransports();
    for (int round = 0; round < 3000; ++round) {
        QStringList pool;
        const int n = size(rng);
        // Duplicates are rejected until n distinct addresses are in. The count of used addresses
        // and removeOne() further down both rely on there being one copy of each.
        while (pool.size() < n) {
            const QString a = QStringLiteral("%1.%2.%3.%4")
                                  .arg(octet(rng))
                                  .arg(octet(rng))
                                  .arg(octet(rng))
                                  .arg(octet(rng));
            if (!pool.contains(a))
                pool << a;
        }
        const QString key = QStringLiteral("dev-%1").arg(rng());
        const auto a = assignEndpoints(key, pool);
        ASSERT_EQ(a.size(), 5);
        QSet<QString> used;
        for (const QString& t : transports) {
            ASSERT_TRUE(pool.contains(a.value(t)));
            used.insert(a.value(t));
        }
        // The same answer every time, whatever the pool's order.
        QStringList shuffled = pool;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        ASSERT_EQ(assignEndpoints(key, shuffled), a);
        // Transports share an address only when they outnumber the pool: 3 addresses are all used,
        // and of 12 exactly 5 are.
        EXPECT_EQ(used.size(), std::min<qsizetype>(5, pool.size())) << round;

        // The pool holds at least one address, so the modulo never divides by zero. For a pool of
        // one, the smaller pool is empty, the expected orders are empty too, and the assignment
        // check below is skipped because the removed address was in use.
        const QString removed = pool[static_cast<qsizetype>(rng() % pool.size())];
        QStringList smaller = pool;
        smaller.removeOne(removed);
        // Dropping any address keeps the others' relative order.
        for (const QString& t : transports) {
            QStringList expected = hrwOrder(key, t, pool);
            expected.removeOne(removed);
            ASSERT_EQ(hrwOrder(key, t, smaller), expected);
        }
        // Dropping an address no transport holds moves nobody.
        if (!used.contains(removed)) {
            ASSERT_EQ(assignEndpoints(key, smaller), a) << round;
        }
    }
}

TEST(EndpointAssignment, DevicesSpreadOverThePool) {
    const QStringList pool = poolOf(10);
    QMap<QString, int> primaries;
    for (int device = 0; device < 2000; ++device)
        primaries[assignEndpoints(QStringLiteral("d%1").arg(device), pool).value("reality")]++;
    // An address enters the map when a device first picks it, so ten entries mean that no address
    // is left idle.
    EXPECT_EQ(primaries.size(), 10);
    for (int count : primaries)
        EXPECT_GT(count, 100); // 200 expected per address
}

TEST(EndpointAssignment, GroupBudgetGrantsSeedsThenOnePerKindPerPassUpToEight) {
    // The seed gives reality 1. Pass one adds hysteria2 and shadowsocks for a total of 3, and pass
    // two lifts all three kinds to 2, total 6. In pass three hysteria2 has its 2, so reality and
    // shadowsocks reach 3 and the total stops at 8.
    const TransportBudget plan = planGroupBudget(
        {{"reality", 3}, {"hysteria2", 2}, {"shadowsocks", 5}}, {{"reality", 1}}, {});
    EXPECT_EQ(plan, (TransportBudget{{"hysteria2", 2}, {"reality", 3}, {"shadowsocks", 3}}));
    EXPECT_EQ(plan.total(), 8);

    struct Case {
        const char* name;
        TransportBudget wants, seeds;
        QStringList priority;
        TransportBudget expected;
    };
    // In the insertion order case three passes give tuic 1, zz 3 and cdn 3, and the eighth member
    // goes to zz. In the last case tuic climbs alone to 3 while reality waits at its seed of 3,
    // then both gain one. Seeds are not cut to eight, and a seed for a kind nobody wants still
    // counts; a seed above a stated want is cut to that want.
    const QList<Case> cases{
        {"nothing wanted", {}, {}, {}, {}},
        {"small wants all met", {{"tuic", 1}, {"xhttp", 2}}, {}, {}, {{"tuic", 1}, {"xhttp", 2}}},
        // One per kind per pass in kind order: the 8th member goes to the first kind.
        {"fixed order decides the last member",
         {{"shadowsocks", 3}, {"reality", 3}, {"hysteria2", 3}},
         {},
         {},
         {{"hysteria2", 3}, {"reality", 3}, {"shadowsocks", 2}}},
        {"priority goes first",
         {{"shadowsocks", 3}, {"reality", 3}, {"hysteria2", 3}},
         {},
         {"shadowsocks", "unknown"},
         {{"shadowsocks", 3}, {"hysteria2", 3}, {"reality", 2}}},
        {"unknown kinds follow in insertion order",
         {{"zz", 5}, {"cdn", 5}, {"tuic", 1}},
         {},
         {},
         {{"tuic", 1}, {"zz", 4}, {"cdn", 3}}},
        {"seed capped by want", {{"reality", 2}}, {{"reality", 5}}, {}, {{"reality", 2}}},
        {"seed without want", {{"tuic", 1}}, {{"cdn", 2}}, {}, {{"cdn", 2}, {"tuic", 1}}},
        {"seed above eight", {{"tuic", 3}}, {{"cdn", 9}}, {}, {{"cdn", 9}}},
        {"zero and negative ignored",
         {{"tuic", 0}, {"xhttp", -2}},
         {{"reality", 0}, {"tuic", -1}},
         {},
         {}},
        // A seeded kind waits until the pass reaches its count.
        {"seeded kind waits its turn",
         {{"reality", 4}, {"tuic", 6}},
         {{"reality", 3}},
         {},
         {{"reality", 4}, {"tuic", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransportBudget got = planGroupBudget(c.wants, c.seeds, c.priority);
        EXPECT_EQ(got, c.expected);
        // A kind that is granted nothing must be absent from the plan, not present with a zero.
        for (const auto& [kind, count] : got.entries())
            EXPECT_GE(count, 1) << kind.toStdString();
    }
}

} // namespace
} // namespace velk
