/*
 * Checks how the per-transport connection blocks are read from JSON, from the certificate text
 * check up to the node object that gathers the blocks. Each block's fromJson either yields a
 * complete configuration, with defaults filled in, or nothing when a required field is missing or
 * unusable. The transports differ in what they require, above all in certificates and port ranges,
 * and the tests keep those differences apart. NodeTransports comes last, because it relies on the
 * block parsers tested before it.
 */
#include "core/model/transport_configs.h"
#include "json_text.h"

#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test::jsonOf;

// Handed to the parsers as the fallback server name; it shows up in a result when the block brings
// no "sni" of its own.
const QString kSni = QStringLiteral("www.wikipedia.org");

// Two self-signed EC certificates made for these tests (openssl req -x509 -newkey ec).
const QString kCert1 =
    QStringLiteral("-----BEGIN CERTIFICATE-----\n"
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
// Differs from kCert1, so a chain or a block that uses it cannot be mistaken for one that repeats
// the first certificate.
const QString kCert2 =
    QStringLiteral("-----BEGIN CERTIFICATE-----\n"
                   "MIIBgjCCASegAwIBAgIUU6V+13hJiom8rGTt6iC5chckV5AwCgYIKoZIzj0EAwIw\n"
                   "FjEUMBIGA1UEAwwLdmVsay10ZXN0LTIwHhcNMjYxMjE1MDMxNTAwWhcNMzYxMjEy\n"
                   "MDMxNTAwWjAWMRQwEgYDVQQDDAt2ZWxrLXRlc3QtMjBZMBMGByqGSM49AgEGCCqG\n"
                   "SM49AwEHA0IABHF1uAFe/6T3dmhaEHDVQhfXSgHsRHe5+93sH1whF/ojUzceV5uy\n"
                   "M9YtabmLQ2HIzwdqq/eUgMSdP4jv2LNOYIWjUzBRMB0GA1UdDgQWBBRpbtVRLpKH\n"
                   "hVvCtopW1y5WK/W+FjAfBgNVHSMEGDAWgBRpbtVRLpKHhVvCtopW1y5WK/W+FjAP\n"
                   "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQChdFBtX/L5nKlFSw3T\n"
                   "emVxb+v2hCvsKO1UQM+cOD7wrgIhALKez8cjbX0ZqfdEalds5qNB7cBi0Q8Ug/SF\n"
                   "n3NN17RA\n"
                   "-----END CERTIFICATE-----");

// Wraps raw bytes in certificate markers, with the Base64 on a single line. This lets a test
// present DER headers of a few bytes that no real certificate would have.
QString pemOf(const QByteArray& der) {
    return "-----BEGIN CERTIFICATE-----\n" + QString::fromLatin1(der.toBase64()) +
           "\n-----END CERTIFICATE-----";
}

// The check is shallow: it decodes the first block and compares the outer DER header with the
// number of bytes present. A return of empty text means refused; otherwise the text comes back
// trimmed. Signature, dates and names play no part, which is why the tiny sequences below pass.
TEST(TransportConfigs, PlausiblePemChecksTheFirstDerElementAndKeepsTheWholeText) {
    EXPECT_EQ(Hysteria2Config::plausiblePem(kCert1), kCert1);
    EXPECT_EQ(Hysteria2Config::plausiblePem("\n  " + kCert1 + "\n\n"), kCert1);
    // A chain: only the first certificate is checked, the whole text is kept.
    const QString chain = kCert1 + "\n" + kCert2;
    EXPECT_EQ(Hysteria2Config::plausiblePem(chain), chain);
    // Text after the end marker is neither checked nor cut away.
    EXPECT_EQ(Hysteria2Config::plausiblePem(kCert1 + "\ntrailing text"),
              kCert1 + "\ntrailing text");

    // Cut short by one Base64 line (still valid Base64): the DER length no longer matches.
    QString truncated = kCert1;
    // 65 characters are one full line of 64 and its line break. The 48 bytes behind it vanish, but
    // the remaining Base64 groups stay aligned, so only the length check can notice.
    truncated.remove(truncated.indexOf("Z8Zi+Du0"), 65);
    EXPECT_EQ(Hysteria2Config::plausiblePem(truncated), "");
    // Cut by a few characters: no longer Base64.
    QString ragged = kCert1;
    // Taking out three characters leaves a count that is no multiple of four, so decoding itself
    // fails.
    ragged.remove(ragged.indexOf("4rURFA=="), 3);
    EXPECT_EQ(Hysteria2Config::plausiblePem(ragged), "");

    // DER shapes, built directly.
    EXPECT_NE(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("30020102"))), "");
    // The length 0 would match the empty content; the minimum size is what refuses it.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3000"))), ""); // < 4 bytes
    // The length is right here, but the first byte has to be 30, the DER tag of a sequence.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("31020102"))), ""); // tag
    // Header 30 03 announces three bytes and three follow, so five bytes in all are accepted.
    EXPECT_NE(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3003010203"))), "");
    // Announces four bytes with only three present.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3004010203"))), "");
    // The opposite case: two bytes announced and four present. Surplus bytes are refused just like
    // missing ones.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("300201020304"))), "");
    // 81 is the long form: one length byte follows, here 02, and then two bytes of content. It
    // passes although the short form would have been enough.
    EXPECT_NE(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3081020102"))), "");
    // 84 means four length bytes; 00000002 matches the two bytes after it, so leading zeros do no
    // harm.
    EXPECT_NE(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("308400000002abcd"))), "");
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3080abcd"))),
              ""); // 0 bytes
    // 85 announces five length bytes, one more than the longest accepted form above.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3085000000000201"))), "");
    // A length far beyond the data never wraps around.
    EXPECT_EQ(Hysteria2Config::plausiblePem(pemOf(QByteArray::fromHex("3084fffffffa0102"))), "");

    // Markers.
    EXPECT_EQ(Hysteria2Config::plausiblePem(""), "");
    // Without an end marker the text is refused, even though the body is intact.
    EXPECT_EQ(Hysteria2Config::plausiblePem(QString(kCert1).replace("-----END", "-----FIN")), "");
    // Only white space may stand before the begin marker, whereas text after the end marker is
    // tolerated.
    EXPECT_EQ(Hysteria2Config::plausiblePem("x" + kCert1), "");
    EXPECT_EQ(Hysteria2Config::plausiblePem("-----BEGIN CERTIFICATE----------END CERTIFICATE-----"),
              ""); // no body
    // The markers share their dashes: no end marker after the begin marker.
    EXPECT_EQ(Hysteria2Config::plausiblePem("-----BEGIN CERTIFICATE-----END CERTIFICATE-----"), "");
    // A body of nothing but white space counts as empty.
    EXPECT_EQ(
        Hysteria2Config::plausiblePem("-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----"),
        "");
    QString huge = kCert1;
    // The spaces go inside the body, because trimming would remove them at either end. They alone
    // reach 65,536, and the certificate pushes the text over the limit.
    huge.insert(huge.indexOf("MIIB"), QString(65536, QLatin1Char(' ')));
    EXPECT_EQ(Hysteria2Config::plausiblePem(huge), ""); // longer than 65,536 characters
}

TEST(TransportConfigs, Hysteria2NeedsServerAndPasswordAndRangesOnlyTheReservedPort) {
    // The port 8444.5 rounds to 8445, and "premium_port" ends up in reservedPort. The "cert" value
    // is no PEM text, which empties the certificate but does not cost the block.
    const auto full = Hysteria2Config::fromJson(
        jsonOf(R"({"server":"hy.example","port":8444.5,"premium_port":443,"password":"pw",
                   "obfs":"ob","sni":"sni.example","cert":"x","certificate":"y"})"),
        kSni);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Hysteria2Config{"hy.example", 8445, 443, "pw", "ob", "sni.example", ""}));

    const auto minimal =
        Hysteria2Config::fromJson(jsonOf(R"({"server":" s ","password":"p"})"), kSni);
    ASSERT_TRUE(minimal);
    // The server text is kept with its spaces. Port 443, reserved port 0 and the fallback name
    // fill the gaps.
    EXPECT_EQ(*minimal, (Hysteria2Config{" s ", 443, 0, "p", "", kSni, ""}));

    // Port has no range check; the reserved port does.
    const auto big = Hysteria2Config::fromJson(
        jsonOf(R"({"server":"s","password":"p","port":70000,"premium_port":70000})"), kSni);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->port, 70000);
    // Out of range, the reserved port falls back to 0 and the block survives.
    EXPECT_EQ(big->reservedPort, 0);

    QJsonObject withCert{{"server", "s"}, {"password", "p"}, {"certificate", kCert1}};
    EXPECT_EQ(Hysteria2Config::fromJson(withCert, kSni)->certificate, kCert1);
    withCert["cert"] = QJsonValue::Null; // null "cert" falls through to "certificate"
    EXPECT_EQ(Hysteria2Config::fromJson(withCert, kSni)->certificate, kCert1);
    withCert["cert"] = "not a pem"; // a present "cert" decides, even when it fails
    EXPECT_EQ(Hysteria2Config::fromJson(withCert, kSni)->certificate, "");

    // Server and password must be texts that are not empty; the number 5 is not converted.
    for (const char* bad : {R"({"password":"p"})", R"({"server":"","password":"p"})",
                            R"({"server":"s"})", R"({"server":"s","password":""})",
                            R"({"server":5,"password":"p"})", R"([])", R"("s")", "null"})
        EXPECT_FALSE(Hysteria2Config::fromJson(jsonOf(bad), kSni)) << bad;
    // Wrong types of optional fields keep their defaults.
    const auto typed = Hysteria2Config::fromJson(
        jsonOf(
            R"({"server":"s","password":"p","port":"8443","premium_port":"443","sni":7,"obfs":[]})"),
        kSni);
    ASSERT_TRUE(typed);
    // "8443" in quotes is no number, so the default 443 applies, and the quoted reserved port
    // becomes 0.
    EXPECT_EQ(*typed, (Hysteria2Config{"s", 443, 0, "p", "", kSni, ""}));
}

// Here an unusable certificate or port refuses the whole block, where Hysteria2 would keep it with
// an empty certificate or the port as given.
TEST(TransportConfigs, TuicAndXhttpNeedACertificateAndAPortInRange) {
    QJsonObject tuic{{"server", "t.example"}, {"certificate", kCert1}};
    const auto t = TuicConfig::fromJson(tuic, kSni);
    ASSERT_TRUE(t); // "certificate" without "cert" is accepted
    EXPECT_EQ(*t, (TuicConfig{"t.example", kCert1, 8446, 0, kSni}));
    // Rounding comes before the range check: 65535.4 becomes 65535 and passes, while 65535.5
    // further down becomes 65536 and fails.
    tuic["port"] = 65535.4;
    tuic["premium_port"] = 0;
    EXPECT_EQ(TuicConfig::fromJson(tuic, kSni)->port, 65535);
    tuic["port"] = 65535.5;
    EXPECT_FALSE(TuicConfig::fromJson(tuic, kSni)); // rounds to 65536
    // The lower edge works the same way: 0.4 rounds to 0 and is refused, 0.5 rounds to 1 and is
    // accepted.
    tuic["port"] = 0.4;
    EXPECT_FALSE(TuicConfig::fromJson(tuic, kSni));
    tuic["port"] = 0.5;
    EXPECT_EQ(TuicConfig::fromJson(tuic, kSni)->port, 1);
    // Far beyond any integer type; it must be refused and not turn into some port by conversion.
    tuic["port"] = 1e300;
    EXPECT_FALSE(TuicConfig::fromJson(tuic, kSni));
    // Back to the default port, so the refusals that follow can only come from the certificate.
    tuic.remove("port");

    QString cutShort = kCert1;
    // The same cut as in the PEM test: still valid Base64, but 48 bytes short of the announced
    // length.
    cutShort.remove(cutShort.indexOf("Z8Zi+Du0"), 65);
    tuic["certificate"] = cutShort;
    EXPECT_FALSE(TuicConfig::fromJson(tuic, kSni));
    tuic["certificate"] = kCert1 + "\n" + kCert2;
    EXPECT_EQ(TuicConfig::fromJson(tuic, kSni)->certificate, kCert1 + "\n" + kCert2);
    EXPECT_FALSE(TuicConfig::fromJson(QJsonObject{{"server", "t"}}, kSni)); // no certificate
    EXPECT_FALSE(TuicConfig::fromJson(QJsonObject{{"certificate", kCert1}}, kSni));

    QJsonObject xhttp{{"server", "x.example"}, {"cert", kCert2}, {"sni", "front.example"}};
    const auto x = XhttpConfig::fromJson(xhttp, kSni);
    ASSERT_TRUE(x);
    // The block's own "sni" wins over the fallback; port 8448 and path "/xh" are the defaults.
    EXPECT_EQ(*x, (XhttpConfig{"x.example", kCert2, 8448, 0, "/xh", "front.example"}));
    // A path without a leading slash gets one; "/already" below is not given a second.
    xhttp["path"] = "stream";
    xhttp["premium_port"] = 8449;
    EXPECT_EQ(XhttpConfig::fromJson(xhttp, kSni)->path, "/stream");
    EXPECT_EQ(XhttpConfig::fromJson(xhttp, kSni)->reservedPort, 8449);
    xhttp["path"] = "/already";
    EXPECT_EQ(XhttpConfig::fromJson(xhttp, kSni)->path, "/already");
    // Every other field was accepted just before, so the port alone causes the refusal.
    xhttp["port"] = -1;
    EXPECT_FALSE(XhttpConfig::fromJson(xhttp, kSni));
}

TEST(TransportConfigs, ShadowsocksNeedsTheOneMethodAndASixteenByteKey) {
    const auto ss = ShadowsocksConfig::fromJson(jsonOf(
        R"({"server":" 45.1.2.3 ","port":8388,"premium_port":8389,
            "method":" 2022-blake3-aes-128-gcm ","password":"VGmfa1srFu14ABkdJ9P3TA=="})"));
    ASSERT_TRUE(ss);
    // Server and method are trimmed. The password is kept as Base64 text; decoding only serves to
    // check for 16 bytes.
    EXPECT_EQ(*ss, (ShadowsocksConfig{"45.1.2.3", 8388, 8389, "2022-blake3-aes-128-gcm",
                                      "VGmfa1srFu14ABkdJ9P3TA=="}));
    // Each block is valid but for a single field, so a wrongly accepted one points to the rule
    // that no longer holds.
    const char* dropped[] = {
        // 32-byte key
        R"({"server":"s","port":1,"method":"2022-blake3-aes-128-gcm",
            "password":"MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV="})",
        // another method
        R"({"server":"s","port":1,"method":"2022-blake3-aes-256-gcm",
            "password":"VGmfa1srFu14ABkdJ9P3TA=="})",
        R"({"server":"s","port":1,"method":"aes-128-gcm","password":"VGhpc0lzTm90VGhlS2V5IQ=="})",
        // password is not trimmed
        R"({"server":"s","port":1,"method":"2022-blake3-aes-128-gcm",
            "password":" VGmfa1srFu14ABkdJ9P3TA== "})",
        // unpadded, URL-safe
        R"({"server":"s","port":1,"method":"2022-blake3-aes-128-gcm",
            "password":"VGjbf5bhQi13XFosW7M8GB"})",
        R"({"server":"s","port":1,"method":"2022-blake3-aes-128-gcm",
            "password":"-_hpc0lzTm90VGhlS2V5IQ=="})",
        // port required, in range
        R"({"server":"s","method":"2022-blake3-aes-128-gcm","password":"VGhpc0lzTm90VGhlS2V5IQ=="})",
        R"({"server":"s","port":65536,"method":"2022-blake3-aes-128-gcm",
            "password":"VGmfa1srFu14ABkdJ9P3TA=="})",
        R"({"server":"s","port":"8388","method":"2022-blake3-aes-128-gcm",
            "password":"VGmfa1srFu14ABkdJ9P3TA=="})",
        // server required after trimming
        R"({"server":"  ","port":1,"method":"2022-blake3-aes-128-gcm",
            "password":"VGmfa1srFu14ABkdJ9P3TA=="})",
    };
    for (const char* bad : dropped)
        EXPECT_FALSE(ShadowsocksConfig::fromJson(jsonOf(bad))) << bad;
}

TEST(TransportConfigs, WebproxyNormalisesSniAndPathAndKeepsSixteenPublicAddresses) {
    const auto w = WebproxyConfig::fromJson(jsonOf(
        R"({"sni":"  Live.VelkVPN-CDN.com ","premium_port":443,"path":"live",
            "connect_ips":[" 104.21.48.17","10.0.0.1","104.21.48.17",7,"01.2.3.4","188.114.96.41"]})"));
    ASSERT_TRUE(w);
    // The name is trimmed and lower-cased, the path gains its slash and the port defaults to 8443.
    // Two of six addresses survive: the others are private, repeated, a number, and one with a
    // leading zero.
    EXPECT_EQ(*w,
              (WebproxyConfig{
                  "live.velkvpn-cdn.com", 8443, 443, "/live", {"104.21.48.17", "188.114.96.41"}}));
    EXPECT_EQ(WebproxyConfig::fromJson(jsonOf(R"({"sni":"a.b"})"))->path, "/live/stream");
    // The name needs a dot, and a port that is present has to lie between 1 and 65535.
    for (const char* bad : {R"({"sni":"nodot"})", R"({"sni":"  "})", R"({})",
                            R"({"sni":"a.b","port":0})", R"({"sni":"a.b","port":65536})"})
        EXPECT_FALSE(WebproxyConfig::fromJson(jsonOf(bad))) << bad;

    // Reading stops once 16 addresses are kept.
    QJsonArray ips;
    for (int i = 1; i <= 20; ++i)
        ips.append(QStringLiteral("45.0.0.%1").arg(i));
    const auto many = WebproxyConfig::fromJson(QJsonObject{{"sni", "a.b"}, {"connect_ips", ips}});
    ASSERT_EQ(many->connectIps.size(), 16);
    EXPECT_EQ(many->connectIps.last(), "45.0.0.16");
}

TEST(TransportConfigs, NodeTransportsKeepOnlyValidBlocks) {
    // One good block, one bad one and one with nothing but a name, to show that a refused block
    // leaves its neighbours alone.
    const auto node = NodeTransports::fromJson(
        QJsonObject{{"tuic", QJsonObject{{"server", "t"}, {"cert", kCert1}}},
                    {"hysteria2", QJsonObject{{"server", "h"}}}, // no password: dropped
                    {"webproxy", QJsonObject{{"sni", "w.example"}}}},
        kSni);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->tuic);
    EXPECT_FALSE(node->hysteria2);
    EXPECT_TRUE(node->webproxy);
    EXPECT_FALSE(node->shadowsocks);
    EXPECT_FALSE(node->xhttp);
    // The fallback name given to the node is passed on to its blocks.
    EXPECT_EQ(node->tuic->sni, kSni);
    // A node without a single valid block is refused as a whole, as are an empty object and a
    // value that is no object.
    EXPECT_FALSE(NodeTransports::fromJson(QJsonObject{{"tuic", QJsonObject{}}}, kSni));
    EXPECT_FALSE(NodeTransports::fromJson(QJsonObject{}, kSni));
    EXPECT_FALSE(NodeTransports::fromJson(jsonOf("[1]"), kSni));
}

} // namespace
} // namespace velk
