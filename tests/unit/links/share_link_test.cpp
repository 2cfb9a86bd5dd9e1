/*
 * Checks how VLESS share links are read and rewritten. parseShareLink turns a link into decoded
 * fields with defaults filled in, or into an error that carries the source text and a message.
 * Beside it stand helpers that work on the link as text, swapping the user info, fingerprint, host
 * or port in place; some of their results are passed back through the parser to show that both
 * agree. The CDN rewrite is stricter and returns the link unchanged when it refuses an input. The
 * last test covers the choice of an entry pool through a lookup callback with a fallback.
 */
#include "core/links/share_link.h"

#include <QMap>
#include <gtest/gtest.h>

namespace velk {
namespace {

// Many tests use "u" in its place: the parser asks for user info that is not empty, not for the
// form of a UUID.
const QString kUuid = QStringLiteral("5f8d3b2a-1c4e-4f6a-9b7d-2e3f4a5b6c7d");

// A failed parse is recorded without stopping the test. The caller then gets a default-constructed
// result, so its own field checks may fail as well; the first message, with the link and the
// parser's error, is the one to read.
ParsedShareLink parsedOk(const QString& link) {
    auto r = parseShareLink(link);
    EXPECT_TRUE(r) << link.toStdString() << " -> " << (r ? "" : r.error().message.toStdString());
    return r ? *r : ParsedShareLink{};
}

// Also checks for each refusal that the error carries the link exactly as it was passed in. If the
// link parses after all, the function returns before touching the error, which does not exist in
// that case.
QString parseError(const QString& link) {
    auto r = parseShareLink(link);
    EXPECT_FALSE(r) << link.toStdString();
    if (r)
        return {};
    EXPECT_EQ(r.error().source, link);
    return r.error().message;
}

TEST(ShareLink, FullRealityLinkFillsEveryField) {
    const auto p = parsedOk("vless://" + kUuid +
                            "@203.0.113.10:8443?encryption=none&security=reality&pbk=PUBKEY"
                            "&sid=6ba8&flow=xtls-rprx-vision&sni=www.example.com&fp=firefox"
                            "&type=tcp&path=%2Fws&host=cdn.example.com#Frankfurt");
    // The values are matched to members by position. Swapping two string members of
    // ParsedShareLink would still compile, so this list has to follow the order of declaration.
    // The path is expected decoded: %2Fws gives /ws.
    EXPECT_EQ(p, (ParsedShareLink{kUuid, "203.0.113.10", 8443, "xtls-rprx-vision",
                                  "www.example.com", "firefox", "PUBKEY", "6ba8", "reality", "tcp",
                                  "/ws", "cdn.example.com"}));
}

TEST(ShareLink, DefaultsOfAMinimalRealityLink) {
    const auto p = parsedOk("vless://" + kUuid + "@203.0.113.10?pbk=K");
    // With pbk as the one parameter, security defaults to reality, the flow to xtls-rprx-vision,
    // the fingerprint to chrome, the transport to tcp and the port to 443. The sni takes the
    // server's text; short id, path and host header stay empty.
    EXPECT_EQ(p, (ParsedShareLink{kUuid, "203.0.113.10", 443, "xtls-rprx-vision", "203.0.113.10",
                                  "chrome", "K", "", "reality", "tcp", "", ""}));
}

TEST(ShareLink, ParametersAreNormalisedDefaultedAndReadFromTheFirstDuplicate) {
    struct Case {
        const char* name;
        QString query; // appended to vless://uuid@198.18.0.1:443? (host chosen arbitrarily)
        QString field;
        QString expected;
    };
    // "+" must become a space before the percent escapes are decoded, or "a%2Bb" would end up as
    // "a b". In "50%25%zz" the valid %25 gives "%" and the broken %zz stays, hence "50%%zz".
    // Escapes are bytes of UTF-8: %D0%BF is a single letter. The default flow belongs to reality,
    // and under tls even a given flow is dropped.
    const QList<Case> cases{
        {"tls without pbk, flow dropped", "security=tls&flow=xtls-rprx-vision", "flow", ""},
        {"security lower-cased", "security=TLS", "security", "tls"},
        {"other security kept", "security=none", "security", "none"},
        {"type lower-cased", "pbk=k&type=WS", "transport", "ws"},
        {"fp case-folded", "pbk=k&fp=Firefox", "fingerprint", "firefox"},
        {"fp trimmed", "pbk=k&fp=%20Safari%20", "fingerprint", "safari"},
        {"unknown fp", "pbk=k&fp=qq", "fingerprint", "chrome"},
        {"empty fp", "pbk=k&fp=", "fingerprint", "chrome"},
        {"randomized fp", "pbk=k&fp=randomized", "fingerprint", "randomized"},
        {"suffix parameter xfp is not fp", "pbk=k&xfp=firefox", "fingerprint", "chrome"},
        {"sni from peer", "pbk=k&peer=peer.example.com", "sni", "peer.example.com"},
        {"sni wins over peer", "pbk=k&peer=p.example&sni=s.example", "sni", "s.example"},
        {"sni falls back to server", "pbk=k", "sni", "198.18.0.1"},
        {"plus is a space", "pbk=k&path=%2Fa+b", "path", "/a b"},
        {"encoded plus stays a plus", "pbk=k&path=a%2Bb", "path", "a+b"},
        {"utf-8 escapes", "pbk=k&path=%D0%BF", "path", "п"},
        {"broken escape kept", "pbk=k&path=50%25%zz", "path", "50%%zz"},
        {"parameter without value", "pbk=k&host", "hostHeader", ""},
        {"reality flow default", "pbk=k", "flow", "xtls-rprx-vision"},
        {"reality flow given", "pbk=k&flow=none", "flow", "none"},
        {"duplicates: first wins", "pbk=k&sni=first.example&sni=second.example", "sni",
         "first.example"},
        {"duplicated security: first wins", "security=tls&security=reality", "security", "tls"},
        {"other parameters ignored", "pbk=k&encryption=none&alpn=h2", "security", "reality"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parsedOk("vless://" + kUuid + "@198.18.0.1:443?" + c.query);
        // The field of a row has to be one of these keys. value() gives an empty string for an
        // unknown key, which would silently match a row that expects an empty result.
        const QMap<QString, QString> fields{{"flow", p.flow},
                                            {"security", p.security},
                                            {"transport", p.transport},
                                            {"fingerprint", p.fingerprint},
                                            {"sni", p.sni},
                                            {"path", p.path},
                                            {"hostHeader", p.hostHeader}};
        EXPECT_EQ(fields.value(c.field), c.expected);
    }
}

TEST(ShareLink, PortDefaultsTo443AndRefusesOutOfRangeOrNonDigits) {
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1?pbk=k").port, 443);
    // Port 0 and an empty port count as "not given" and take the default; they are not errors.
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1:0?pbk=k").port, 443);
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1:?pbk=k").port, 443);
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1:65535?pbk=k").port, 65535);
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1:00443?pbk=k").port, 443);
    EXPECT_EQ(parseError("vless://u@198.18.0.1:65536?pbk=k"),
              "Invalid URI: port out of range \"65536\"");
    EXPECT_EQ(parseError("vless://u@198.18.0.1:70000?pbk=k"),
              "Invalid URI: port out of range \"70000\"");
    // Twenty nines do not fit in 64 bits. The text is still made of digits, so an overflow in the
    // conversion has to be reported as out of range and not as a bad port.
    EXPECT_EQ(parseError("vless://u@198.18.0.1:99999999999999999999?pbk=k"),
              "Invalid URI: port out of range \"99999999999999999999\"");
    EXPECT_EQ(parseError("vless://u@198.18.0.1:44x3?pbk=k"), "Invalid URI: bad port \"44x3\"");
}

TEST(ShareLink, RefusalsCarryExactMessages) {
    // Without a query the security defaults to reality, which is why a link that names no security
    // at all is refused for its key.
    EXPECT_EQ(parseError("vless://" + kUuid + "@198.18.0.1:443"),
              "Missing Reality public_key (pbk)");
    EXPECT_EQ(parseError("vless://" + kUuid + "@198.18.0.1:443?pbk="),
              "Missing Reality public_key (pbk)");
    // The value is lower-cased before it is compared, so REALITY needs a key just as reality does.
    EXPECT_EQ(parseError("vless://" + kUuid + "@198.18.0.1:443?security=REALITY"),
              "Missing Reality public_key (pbk)");
    EXPECT_EQ(parseError("https://" + kUuid + "@198.18.0.1:443?pbk=k"),
              "Unsupported scheme \"https\"");
    // This link has neither user info nor a key, yet the message names the scheme: that check
    // comes first.
    EXPECT_EQ(parseError("vmess://abc"), "Unsupported scheme \"vmess\"");
    // With security=tls no pbk is needed, so the user info is all that can be at fault in these
    // three links. The last one has no "//" and therefore no user info or host.
    EXPECT_EQ(parseError("vless://@198.18.0.1:443?security=tls"), "Missing VLESS uuid");
    EXPECT_EQ(parseError("vless://198.18.0.1:443?security=tls"), "Missing VLESS uuid");
    EXPECT_EQ(parseError("vless:opaque?security=tls"), "Missing VLESS uuid");
}

TEST(ShareLink, UnparsableTextGivesAFormatError) {
    EXPECT_EQ(parseError(""), "Invalid URI: no scheme");
    EXPECT_EQ(parseError("not a link"), "Invalid URI: no scheme");
    EXPECT_EQ(parseError("://u@h:1"), "Invalid URI: no scheme");
    // The parser does not trim, so a leading space already spoils the scheme. Callers with pasted
    // text have to trim it themselves.
    EXPECT_EQ(parseError(" vless://u@h:1?pbk=k"), "Invalid URI: no scheme");
    EXPECT_EQ(parseError("vless://u@exa mple.com:443?pbk=k"), "Invalid URI: bad character in host");
    EXPECT_EQ(parseError("vless://u@a@b.example:443?pbk=k"), "Invalid URI: bad character in host");
    EXPECT_EQ(parseError("vless://u u@b.example:443?pbk=k"),
              "Invalid URI: bad character in user info");
    // A broken escape is an error here, while in a query value it is kept as text.
    EXPECT_EQ(parseError("vless://%zz@b.example:443?pbk=k"),
              "Invalid URI: bad character in user info");
    // Three ways for a bracketed address to go wrong: no closing bracket, content that is not an
    // IPv6 address, and text other than a port directly after the bracket.
    EXPECT_EQ(parseError("vless://u@[::1:443?pbk=k"), "Invalid URI: unterminated IP literal");
    EXPECT_EQ(parseError("vless://u@[v1.x]:443?pbk=k"), "Invalid URI: bad IP literal");
    EXPECT_EQ(parseError("vless://u@[::1]x:443?pbk=k"),
              "Invalid URI: bad character after IP literal");
}

TEST(ShareLink, UserInfoIsPercentDecodedAndMayHoldAColon) {
    EXPECT_EQ(parsedOk("vless://%61%62c-1@198.18.0.1:443?pbk=k").uuid, "abc-1");
    // "+" is a space only in the query.
    EXPECT_EQ(parsedOk("vless://a+b@198.18.0.1:443?pbk=k").uuid, "a+b");
    // The port is looked for after the "@", so the colon in the user info does not turn "cd" into
    // a port.
    const auto p = parsedOk("vless://ab:cd@198.18.0.1:8443?pbk=k");
    EXPECT_EQ(p.uuid, "ab:cd");
    EXPECT_EQ(p.server, "198.18.0.1");
    EXPECT_EQ(p.port, 8443);
}

TEST(ShareLink, FragmentMayHoldReservedCharacters) {
    // Everything from the first "#" on is the display name. Its "@", ":" and "?" must not shift
    // the host, port or query, and its fp=edge must not replace safari.
    const auto p = parsedOk("vless://u@198.18.0.1:443?pbk=k&fp=safari#a@b:9?c&fp=edge/x");
    EXPECT_EQ(p.server, "198.18.0.1");
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.fingerprint, "safari");
    // A "?" after "#" starts no query.
    EXPECT_EQ(parseError("vless://u@198.18.0.1:443#name?pbk=k"),
              "Missing Reality public_key (pbk)");
}

TEST(ShareLink, RealWorldLinkWithEmojiDisplayName) {
    // The display name holds raw emoji, spaces, a bar and a bare "%" that starts no valid escape.
    // None of this may make the link fail, so the name is not held to the rules for the user info
    // or host.
    const QString link =
        "vless://" + kUuid +
        "@45.137.21.9:443?encryption=none&security=reality&sni=www.microsoft.com&fp=chrome"
        "&pbk=Y2hqbW9yZXRoYW50aGlydHl0d29ieXRlc2tleQ&sid=6ba85179e30d4fc2&spx=%2F&type=tcp"
        "&flow=xtls-rprx-vision#🇩🇪 Germany | Frankfurt 01 (50% off)";
    const auto p = parsedOk(link);
    EXPECT_EQ(p.server, "45.137.21.9");
    EXPECT_EQ(p.sni, "www.microsoft.com");
    EXPECT_EQ(p.publicKey, "Y2hqbW9yZXRoYW50aGlydHl0d29ieXRlc2tleQ");
    EXPECT_EQ(p.shortId, "6ba85179e30d4fc2");
    // A space in a query value, as some generators write it, is taken as it is.
    EXPECT_EQ(parsedOk("vless://u@45.137.21.9:443?pbk=k&path=/a b").path, "/a b");
}

TEST(ShareLink, HostNamesAreLowerCasedAndIpv6LosesItsBrackets) {
    // Names are case-insensitive and read lower-cased; so is the scheme.
    const auto named = parsedOk("VLESS://u@Node-1.Example.COM:443?security=tls");
    EXPECT_EQ(named.server, "node-1.example.com");
    // The sni fallback copies the server after lower-casing, and for IPv6 after the brackets are
    // removed.
    EXPECT_EQ(named.sni, "node-1.example.com");
    // A bracketed IPv6 literal parses; the server is the bare address.
    const auto v6 = parsedOk("vless://u@[2001:DB8::1]:8443?security=tls");
    EXPECT_EQ(v6.server, "2001:db8::1");
    EXPECT_EQ(v6.port, 8443);
    EXPECT_EQ(v6.sni, "2001:db8::1");
    // The colons inside the brackets are not taken for the start of a port, so the default
    // applies.
    EXPECT_EQ(parsedOk("vless://u@[::1]?security=tls").port, 443);
    // A path before the query is allowed and ignored.
    EXPECT_EQ(parsedOk("vless://u@198.18.0.1:443/?type=ws&security=tls").transport, "ws");
}

TEST(ShareLink, Ipv4ServerIsTheTextOfHostOfShareLink) {
    // Other modules compare the dialled address with the link's host as text.
    for (const QString host : {"1.2.3.4", "010.001.002.003", "255.255.255.255", "0.0.0.0"}) {
        const QString link = "vless://" + kUuid + "@" + host + ":443?pbk=k#x@y:1";
        EXPECT_EQ(parsedOk(link).server, host);
        EXPECT_EQ(hostOfShareLink(link), host);
    }
}

TEST(ShareLink, UnknownFingerprintBecomesChrome) {
    EXPECT_EQ(safeFingerprint(QString()), "chrome");
    EXPECT_EQ(safeFingerprint(""), "chrome");
    // The name is trimmed and lower-cased before it is looked up, so " IOS " is found as ios.
    EXPECT_EQ(safeFingerprint(" IOS "), "ios");
    for (const char* name :
         {"chrome", "firefox", "safari", "ios", "android", "edge", "random", "randomized"})
        EXPECT_EQ(safeFingerprint(name), name);
    // A name outside the accepted list is replaced, not passed on.
    EXPECT_EQ(safeFingerprint("qq"), "chrome");
    EXPECT_EQ(safeFingerprint("360"), "chrome");
}

TEST(ShareLink, VlessShapeNeedsUserInfoAHostAndAPortDigit) {
    // This check looks at text and is not interchangeable with the parser. It refuses an
    // upper-case scheme and a link without a port, both of which parseShareLink accepts. The first
    // ":" after the "@" decides: in "[2001:db8::1]:443" it is followed by "d", and the later ":1"
    // and ":443" do not help.
    const QList<std::pair<QString, bool>> cases{
        {"vless://u@h:1", true},
        {"vless://" + kUuid + "@198.18.0.1:443?pbk=k#n", true},
        {"vless://@h:1", false},        // no user info
        {"vless:/u@h:1", false},        // prefix
        {"VLESS://u@h:1", false},       // the prefix is exact
        {"vless://u@:1", false},        // empty host
        {"vless://u@h:", false},        // ":" last
        {"vless://u@h:x1", false},      // no digit after ":"
        {"vless://u@h", false},         // no ":"
        {"vless://u@h?x=1#a:1", true},  // any later ":" followed by a digit will do
        {"vless://u@[::1]:443", false}, // bracketed IPv6: "::" fails at the digit test
        {"vless://u@[2001:db8::1]:443", false},
        // ... unless the first group after the bracket starts with a digit.
        {"vless://u@[2001:0db8::1]:443", true},
        {"", false},
    };
    for (const auto& [link, valid] : cases)
        EXPECT_EQ(isValidVlessLink(link), valid) << link.toStdString();
}

TEST(ShareLink, WithUuidReplacesOnlyAPresentUserInfo) {
    EXPECT_EQ(withUuid("vless://old@h:1?a=b#n@x", "new-id"), "vless://new-id@h:1?a=b#n@x");
    // The whole user info is replaced, including the part after its colon.
    EXPECT_EQ(withUuid("vless://a:b@h:1", "c"), "vless://c@h:1");
    // An empty new id, an empty user info, another scheme and a link without "@" each leave the
    // text as it was.
    EXPECT_EQ(withUuid("vless://old@h:1", ""), "vless://old@h:1");
    EXPECT_EQ(withUuid("vless://@h:1", "new"), "vless://@h:1");
    EXPECT_EQ(withUuid("vmess://old@h:1", "new"), "vmess://old@h:1");
    EXPECT_EQ(withUuid("vless://h:1", "new"), "vless://h:1");
}

TEST(ShareLink, ParamIndexFindsOnlyAWholeFpParameter) {
    EXPECT_EQ(paramIndex("fp=a", 0), -1); // at index 0
    // The result is the position of the "f", not of the separator before it. A "?" or "&" must
    // stand in front, so a match at index 0 or inside "xfp" does not count.
    EXPECT_EQ(paramIndex("?fp=a", 0), 1);
    EXPECT_EQ(paramIndex("x?a=1&fp=a", 1), 6);
    EXPECT_EQ(paramIndex("x?xfp=1&fp=2", 1), 8);
    EXPECT_EQ(paramIndex("x?xfp=1", 1), -1);
    EXPECT_EQ(paramIndex("x?a=1&fp=a", 7), -1);
    // A start beyond the end of the text gives -1 and is a valid call.
    EXPECT_EQ(paramIndex("x?a=1&fp=a", 100), -1);
}

TEST(ShareLink, WithFingerprintRewritesTheFirstFpOrAppendsOne) {
    // A parameter is appended only to an existing query, and a "?" behind "#" is part of the name
    // and opens none. The old value ends at the next "&" or "#", so in "?fp=&a=b" an empty value
    // is filled in. A second fp may stay because the parser reads the first.
    const QList<std::tuple<QString, QString, QString>> cases{
        {"vless://u@h:1", "firefox", "vless://u@h:1"}, // no query
        {"vless://u@h:1#n?fp=x", "firefox", "vless://u@h:1#n?fp=x"},
        {"vless://u@h:1?a=b", "firefox", "vless://u@h:1?a=b&fp=firefox"},
        {"vless://u@h:1?a=b#name", "ios", "vless://u@h:1?a=b&fp=ios#name"},
        {"vless://u@h:1?a=b&fp=chrome#n&fp=x", "safari", "vless://u@h:1?a=b&fp=safari#n&fp=x"},
        {"vless://u@h:1?fp=chrome&a=b", "edge", "vless://u@h:1?fp=edge&a=b"},
        {"vless://u@h:1?fp=&a=b", "edge", "vless://u@h:1?fp=edge&a=b"},
        {"vless://u@h:1?xfp=1", "edge", "vless://u@h:1?xfp=1&fp=edge"},
        {"vless://u@h:1?fp=a&fp=b", "edge", "vless://u@h:1?fp=edge&fp=b"},
        {"vless://u@h:1?a=b", "", "vless://u@h:1?a=b"},
    };
    for (const auto& [link, fp, expected] : cases)
        EXPECT_EQ(withFingerprint(link, fp), expected) << link.toStdString();
    // The rewritten value is the one the parser reads, duplicates included.
    EXPECT_EQ(parsedOk(withFingerprint("vless://u@h:1?pbk=k&fp=qq&fp=ios", "firefox")).fingerprint,
              "firefox");
}

TEST(ShareLink, WithEndpointReplacesHostAndPortAndKeepsEveryOtherByte) {
    // The user info has an escaped "@" and a colon, and the name repeats the pattern "a@b:1".
    // Either could be mistaken for the host and port. Comparing the full text also shows that %40
    // is not decoded and written back differently.
    const QString link = "vless://a%40b:c@198.18.0.1:443?sni=x.example&fp=chrome#🇩🇪 a@b:1";
    EXPECT_EQ(shareLinkWithEndpoint(link, "45.1.2.3", 8443),
              "vless://a%40b:c@45.1.2.3:8443?sni=x.example&fp=chrome#🇩🇪 a@b:1");
    // An empty host changes only the port.
    EXPECT_EQ(shareLinkWithEndpoint(link, "", 2053),
              "vless://a%40b:c@198.18.0.1:2053?sni=x.example&fp=chrome#🇩🇪 a@b:1");
    EXPECT_EQ(shareLinkWithEndpoint("vless://u@h:443", "g", 1), "vless://u@g:1");
    // The old port ends at the first "/", "?" or "#", or at the end of the link, and what follows
    // is carried over.
    EXPECT_EQ(shareLinkWithEndpoint("vless://u@h:443/p?q#f", "g", 1), "vless://u@g:1/p?q#f");
    EXPECT_EQ(shareLinkWithEndpoint("vless://u@h:443#f?q", "g", 1), "vless://u@g:1#f?q");
    // The host is located between "@" and ":". When one of them is absent there is nothing to
    // replace, and no port is added.
    EXPECT_EQ(shareLinkWithEndpoint("vless://h:443", "g", 1), "vless://h:443");
    EXPECT_EQ(shareLinkWithEndpoint("vless://u@h", "g", 1), "vless://u@h");
}

TEST(ShareLink, TextHelpersOnBracketedIpv6ArePinned) {
    // The text helpers do not understand IP literals; these pin what they do.
    const QString link = "vless://u@[2001:db8::1]:443?sni=s#n";
    // The host ends at the first ":" after the "@", which here lies inside the literal.
    EXPECT_EQ(hostOfShareLink(link), "[2001");
    // The replaced part reaches from the "@" to the "?", so the rest of the literal, which was
    // taken for the port, goes with it.
    EXPECT_EQ(shareLinkWithEndpoint(link, "45.1.2.3", 8443), "vless://u@45.1.2.3:8443?sni=s#n");
    // With an empty host the text before that first colon stays, and everything from it to the "?"
    // gives way to the new port.
    EXPECT_EQ(shareLinkWithEndpoint(link, "", 8443), "vless://u@[2001:8443?sni=s#n");
    EXPECT_EQ(withFingerprint(link, "ios"), "vless://u@[2001:db8::1]:443?sni=s&fp=ios#n");
}

TEST(ShareLink, HostOfShareLinkIsTheTextBetweenAtAndColon) {
    EXPECT_EQ(hostOfShareLink("vless://u@198.18.0.1:443?x#y"), "198.18.0.1");
    EXPECT_EQ(hostOfShareLink("vless://a:b@h.example:1"), "h.example");
    // Without a port there is no closing ":", so the result is empty although the parser would
    // find a server. An empty result therefore means "not found in this form", not "no host".
    EXPECT_EQ(hostOfShareLink("vless://u@h.example"), "");
    EXPECT_EQ(hostOfShareLink("vless://h.example:443"), "");
    EXPECT_EQ(hostOfShareLink(""), "");
    EXPECT_EQ(hostOfShareLink("vless://u@:443"), "");
}

TEST(ShareLink, CdnEndpointSetsSniAndHostOrLeavesTheLinkUnchanged) {
    const QString link =
        "vless://" + kUuid +
        "@198.18.0.1:443?security=tls&sni=old.example&type=ws&path=%2Fws%3Fed%3D2048"
        "&host=old.example#🇳🇱 CDN a@b";
    // Name and address come with spaces and the name in mixed case; both are trimmed and the name
    // is lower-cased before use. The path is decoded and encoded again, and %2Fws%3Fed%3D2048
    // comes out the same.
    const QString aimed =
        shareLinkForCdnEndpoint(link, " Front.VelkVPN-CDN.com ", " 104.21.48.17 ");
    EXPECT_EQ(aimed, "vless://" + kUuid +
                         "@104.21.48.17:443?security=tls&sni=front.velkvpn-cdn.com&type=ws"
                         "&path=%2Fws%3Fed%3D2048&host=front.velkvpn-cdn.com#🇳🇱 CDN a@b");
    // Reading the result back shows that the address is dialled while sni and host header both
    // carry the CDN name.
    const auto p = parsedOk(aimed);
    EXPECT_EQ(p.server, "104.21.48.17");
    EXPECT_EQ(p.sni, "front.velkvpn-cdn.com");
    EXPECT_EQ(p.hostHeader, "front.velkvpn-cdn.com");
    EXPECT_EQ(p.path, "/ws?ed=2048");

    // Without an address the URI host becomes the CDN name; missing parameters are appended.
    EXPECT_EQ(shareLinkForCdnEndpoint("vless://u@198.18.0.1:8443/?type=ws", "a.example.com", ""),
              "vless://u@a.example.com:8443/?type=ws&sni=a.example.com&host=a.example.com");
    // A link without a query gets one here, unlike in withFingerprint, which leaves such a link
    // alone.
    EXPECT_EQ(shareLinkForCdnEndpoint("vless://u@198.18.0.1:8443", "a.example.com", ""),
              "vless://u@a.example.com:8443?sni=a.example.com&host=a.example.com");
    // Query values are re-encoded in one standard form.
    EXPECT_EQ(shareLinkForCdnEndpoint("vless://u@h:1?path=/a+b&x", "a.example.com", ""),
              "vless://u@a.example.com:1?path=%2Fa%20b&x=&sni=a.example.com&host=a.example.com");
    // Duplicates of sni and host are all replaced, so no reader sees the old front.
    EXPECT_EQ(shareLinkForCdnEndpoint("vless://u@h:1?sni=a&sni=b&host=c", "x.example.com", ""),
              "vless://u@x.example.com:1?sni=x.example.com&sni=x.example.com&host=x.example.com");

    // Refusals return the link unchanged.
    const QList<std::tuple<QString, QString, QString>> unchanged{
        {link, "front_1.example.com", ""},        // underscore
        {link, "front.example.c0m", ""},          // digit in the top-level label
        {link, "-front.example.com", ""},         // hyphen at a label edge
        {link, "localhost", ""},                  // one label
        {link, "front.example.com", "10.1.2.3"},  // private address
        {link, "front.example.com", "104.21.48"}, // not an address
        {link, "front.example.com", "2606:4700::1"},
        {"https://u@h:1?sni=x", "front.example.com", ""},
        {"vless://h:1?sni=x", "front.example.com", ""},   // no user info
        {"vless://u@h?sni=x", "front.example.com", ""},   // no port
        {"vless://u@h:0?sni=x", "front.example.com", ""}, // port 0
        {"vless://u@h:70000?sni=x", "front.example.com", ""},
        {"vless://u@bad host:1", "front.example.com", ""},
    };
    // A refusal gives no other sign than a result equal to the input, so a caller that needs to
    // know must compare the two. Port 0 and an absent port are refused here, although the parser
    // reads both as 443.
    for (const auto& [in, name, address] : unchanged)
        EXPECT_EQ(shareLinkForCdnEndpoint(in, name, address), in)
            << in.toStdString() << " " << name.toStdString() << " " << address.toStdString();
}

TEST(ShareLink, EntryPoolFallsBackToHk1WithOneLookup) {
    const QMap<QString, QStringList> entries{{"hk-1", {"45.1.1.1", "45.1.1.2"}},
                                             {"de-1", {"45.2.2.2"}}};
    // Returns an empty list for an id it does not know, which is how resolveEntryPool learns that
    // it has to fall back.
    const EntryLookup lookup = [&](const QString& id) {
        return entries.value(id);
    };
    EXPECT_EQ(resolveEntryPool("de-1", lookup), QStringList{"45.2.2.2"});
    // "nl-1" has no entries, so a second lookup asks for "hk-1" and its pool is returned.
    EXPECT_EQ(resolveEntryPool("nl-1", lookup), (QStringList{"45.1.1.1", "45.1.1.2"}));
    EXPECT_EQ(resolveEntryPool("hk-1", lookup), (QStringList{"45.1.1.1", "45.1.1.2"}));
    const EntryLookup empty = [](const QString&) {
        return QStringList{};
    };
    // When the fallback is empty too, the result is an empty pool, which callers have to handle.
    EXPECT_TRUE(resolveEntryPool("nl-1", empty).isEmpty());
    QStringList asked;
    // Records the ids in the order they are asked for, so the number of lookups can be checked as
    // well as the result.
    const EntryLookup counting = [&](const QString& id) {
        asked << id;
        return QStringList{};
    };
    EXPECT_TRUE(resolveEntryPool("hk-1", counting).isEmpty());
    EXPECT_EQ(asked, QStringList{"hk-1"}); // no second lookup of the fallback itself
}

} // namespace
} // namespace velk
