/*
 * Checks that the Transport enumeration and its names convert into each other without loss. A
 * parameterised test fixes each name to a literal text, and a second one walks kAllTransports to
 * compare it with the default chain in config_keys. The last test makes sure that parsing accepts
 * nothing but the exact names.
 */
#include "core/model/config_keys.h"
#include "core/model/transport.h"

#include <QSet>
#include <QString>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace velk {

// GoogleTest finds this through the namespace of Transport, so it must stay outside the unnamed
// namespace to be used in failure messages.
void PrintTo(Transport transport, std::ostream* out) {
    *out << transportName(transport).data();
}

namespace {

struct NameCase {
    Transport transport;
    const char* name; // the text the backend and the configuration use
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class TransportNames : public ::testing::TestWithParam<NameCase> {};

// Literal, enumerator and the list of known names have to agree, so renaming a transport in one
// place fails here.
TEST_P(TransportNames, NameIsTheWireTextAndParsesBack) {
    const NameCase& c = GetParam();
    EXPECT_EQ(QString(transportName(c.transport)), QString::fromLatin1(c.name));
    EXPECT_EQ(parseTransport(QString::fromLatin1(c.name)), c.transport);
    EXPECT_TRUE(config_keys::isKnownTransport(QString::fromLatin1(c.name)));
}

// The function at the end turns the name into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Every, TransportNames,
    ::testing::Values(NameCase{Transport::Reality, "reality"}, NameCase{Transport::Cdn, "cdn"},
                      NameCase{Transport::Hysteria2, "hysteria2"},
                      NameCase{Transport::Shadowsocks, "shadowsocks"},
                      NameCase{Transport::Tuic, "tuic"}, NameCase{Transport::Xhttp, "xhttp"},
                      NameCase{Transport::Webproxy, "webproxy"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(TransportParse, EveryEnumeratorIsListedOnceInChainOrder) {
    QSet<Transport> seen;
    QStringList names;
    for (Transport transport : kAllTransports) {
        seen.insert(transport);
        names << transportName(transport);
        EXPECT_EQ(parseTransport(QString(transportName(transport))), transport)
            << names.last().toStdString();
    }
    // A set drops repeats, so equal sizes prove that no enumerator is listed twice.
    EXPECT_EQ(seen.size(), static_cast<qsizetype>(kAllTransports.size()));
    // Compares order as well as content: reordering either list breaks this.
    EXPECT_EQ(names, config_keys::defaultTransportChain());
}

TEST(TransportParse, OnlyTheExactLowerCaseNameParses) {
    // Nothing is trimmed, lower-cased or matched by prefix, and related words such as "cdn-ws" are
    // not aliases.
    for (const char* odd :
         {"",         " reality",    "reality ", "Reality", "REALITY",  "reality\n",  "realit",
          "realityx", "reality-tcp", "cdn-ws",   "hy2",     "hysteria", "hysteria2 ", "ss",
          "vless",    "ws",          "udp",      "tcp",     "auto",     "webProxy"})
        EXPECT_EQ(parseTransport(QString::fromLatin1(odd)), std::nullopt) << '"' << odd << '"';
    // A NUL inside the text is not the end of it.
    EXPECT_EQ(parseTransport(QStringLiteral("tuic") + QChar(0)), std::nullopt);
    EXPECT_EQ(parseTransport(QStringView()), std::nullopt);
}

} // namespace
} // namespace velk
