/*
 * Checks the rules a staged engine document must meet before the service adopts it as its own
 * config. validateConfig parses the text, applies the key and type rules and returns the document
 * reserialised; clampLogLevel then fixes the log section. validateAndPromote runs both over files:
 * it reads the staged file, writes the config and removes the staged file only on success. Table
 * rows pin exact messages, property loops try spellings of the checked keys, and the fixture tests
 * at the end cover links, ownership and failed writes on real files.
 */
#include "staged_config.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk::service {
namespace {

using nlohmann::json;
using test::readFile;
using test::TempFolder;
using test::writeFile;

struct RefusalCase {
    // Becomes part of the test's name through the lambda at the end of the table, so GoogleTest
    // needs it unique and made of letters, digits or underscores.
    const char* name;
    // A std::string rather than a C string, because some documents hold a NUL byte in the middle
    // and their full length must reach the validator.
    std::string document;
    std::string message;
};

// A failing case prints its name, not the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class StagedConfigRefusal : public testing::TestWithParam<RefusalCase> {};

// Compares the whole message, so a row whose document breaks two rules also pins which rule is
// applied first.
TEST_P(StagedConfigRefusal, RefusedWithItsMessage) {
    const auto result = validateConfig(GetParam().document);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), GetParam().message);
}

// Builds a document exactly `depth` levels deep, the outer object counting as the first: nested(3)
// gives {"route":[[]]}. The loops start at 1 for that reason. The tests use it with kMaxNesting,
// which passes, and kMaxNesting + 1, which does not.
std::string nested(int depth) {
    std::string doc = R"({"route":)";
    for (int i = 1; i < depth; ++i)
        doc += "[";
    for (int i = 1; i < depth; ++i)
        doc += "]";
    return doc + "}";
}

// The NUL offsets count bytes from zero: {"log":{}} is 10 bytes long, so a NUL right after it is
// reported at offset 10, and one after the four bytes of "{} \n" at offset 4.
// ExperimentalCheckedBeforeScan holds two refusable keys, external_ui and x, and expects the
// message for x, although external_ui comes first in the text: the section's own rule runs before
// the deep scan. Messages repeat a denied key in its original spelling, while fixed paths such as
// log.output are given in lower case.
INSTANTIATE_TEST_SUITE_P(
    StagedConfig, StagedConfigRefusal,
    testing::Values(
        RefusalCase{"TopLevelNtp", R"({"ntp":{}})", R"(disallowed top-level key "ntp")"},
        RefusalCase{"TopLevelEndpoints", R"({"log":{},"endpoints":[]})",
                    R"(disallowed top-level key "endpoints")"},
        RefusalCase{"TopLevelCaseVariant", R"({"Log":{}})", R"(disallowed top-level key "Log")"},
        RefusalCase{"TopLevelQuotedEscapes", "{\"a\\\"b\\\\c\\n\\u0001\":1}",
                    R"(disallowed top-level key "a\"b\\c\n\x01")"},
        RefusalCase{"LogOutput", R"({"log":{"output":"/tmp/x"}})", "log.output not allowed"},
        RefusalCase{"LogOutputAnyCase", R"({"log":{"OutPut":"/tmp/x"}})", "log.output not allowed"},
        RefusalCase{"ExperimentalOther", R"({"experimental":{"cache_file":{}}})",
                    "experimental.cache_file not allowed"},
        RefusalCase{"ExperimentalUnquoted", R"({"experimental":{"a b":{}}})",
                    "experimental.a b not allowed"},
        RefusalCase{"ControllerAnyAddress",
                    R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})",
                    "clash_api.external_controller must be loopback"},
        RefusalCase{"ControllerLocalhost",
                    R"({"experimental":{"clash_api":{"external_controller":"localhost:9090"}}})",
                    "clash_api.external_controller must be loopback"},
        RefusalCase{"ControllerCaseVariant",
                    R"({"experimental":{"clash_api":{"External_Controller":"0.0.0.0:9090"}}})",
                    "clash_api.external_controller must be loopback"},
        RefusalCase{"InboundNotObject", R"({"inbounds":[1]})", "malformed inbound"},
        RefusalCase{"InboundMixed", R"({"inbounds":[{"type":"mixed"}]})",
                    R"(inbound type "mixed" not allowed (only tun))"},
        RefusalCase{"InboundTunCapitals", R"({"inbounds":[{"type":"TUN"}]})",
                    R"(inbound type "TUN" not allowed (only tun))"},
        RefusalCase{"InboundMissingType", R"({"inbounds":[{"tag":"x"}]})",
                    R"(inbound type "" not allowed (only tun))"},
        RefusalCase{"OutboundNotObject", R"({"outbounds":["direct"]})", "malformed outbound"},
        RefusalCase{"OutboundUnknown", R"({"outbounds":[{"type":"Tor"}]})",
                    R"(outbound type "Tor" not allowed)"},
        RefusalCase{"OutboundTypeNotString", R"({"outbounds":[{"type":7}]})",
                    R"(outbound type "" not allowed)"},
        RefusalCase{"CacheFileInRoute", R"({"route":{"rules":[{"Cache_File":true}]}})",
                    R"(denied config key "Cache_File")"},
        RefusalCase{"CacheFileInDns", R"({"dns":{"CACHE_FILE":1}})",
                    R"(denied config key "CACHE_FILE")"},
        RefusalCase{"TlsPath", R"({"outbounds":[{"type":"vless","tls":{"tls_path":"x"}}]})",
                    R"(denied config key "tls_path")"},
        RefusalCase{"CaPath", R"({"dns":{"ca_path":"x"}})", R"(denied config key "ca_path")"},
        RefusalCase{"WorkingDirectory", R"({"route":{"working_directory":"x"}})",
                    R"(denied config key "working_directory")"},
        RefusalCase{"BarePathSuffix", R"({"route":{"_path":"x"}})", R"(denied config key "_path")"},
        RefusalCase{"BareDirectorySuffix", R"({"route":{"_directory":"x"}})",
                    R"(denied config key "_directory")"},
        RefusalCase{"ListenInArray", R"({"dns":{"servers":[{"listen":"0.0.0.0"}]}})",
                    R"(denied config key "listen")"},
        RefusalCase{"ListenFoldedLongS", "{\"dns\":{\"li\xc5\xbften\":1}}",
                    "non-ASCII config key \"li\xc5\xbften\""},
        RefusalCase{"ExperimentalCheckedBeforeScan",
                    R"({"experimental":{"clash_api":{"external_ui":"x"},"x":1}})",
                    "experimental.x not allowed"},
        RefusalCase{"EmptyArray", "[]", "parse staging: document is not a JSON object"},
        RefusalCase{"Null", "null", "parse staging: document is not a JSON object"},
        RefusalCase{"TooDeep", nested(kMaxNesting + 1),
                    "parse staging: document nested deeper than 256 levels"},
        RefusalCase{"NulAfterDocument", std::string(R"({"log":{}})") + '\0' + R"({"ntp":1})",
                    "parse staging: NUL byte at offset 10"},
        RefusalCase{"NulAfterWhitespace", std::string("{} \n", 4) + '\0',
                    "parse staging: NUL byte at offset 4"},
        RefusalCase{"NulInsideString", std::string(R"({"log":{"x":"a)") + '\0' + R"("}})",
                    "parse staging: NUL byte at offset 14"},
        RefusalCase{
            "DnsHostsPath",
            R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["\\\\host\\share"]}]}})",
            "dns.servers[].path not allowed"},
        RefusalCase{
            "DnsPathOnLaterServer",
            R"({"dns":{"servers":[{"type":"local"},{"type":"https","path":"/dns-query"}]}})",
            "dns.servers[].path not allowed"},
        RefusalCase{"DnsPathCaseVariants", R"({"dns":{"Servers":[{"type":"hosts","PATH":"x"}]}})",
                    "dns.servers[].path not allowed"},
        RefusalCase{"GeoipPath", R"({"route":{"geoip":{"path":"C:\\x.db"}}})",
                    "route.geoip.path not allowed"},
        RefusalCase{"GeositePath", R"({"route":{"geosite":{"path":"x.db"}}})",
                    "route.geosite.path not allowed"},
        RefusalCase{"GeositePathCaseVariants", R"({"route":{"GeoSite":{"pATh":"x"}}})",
                    "route.geosite.path not allowed"},
        RefusalCase{"TopLevelC1Control", "{\"a\xc2\x85\xc2\x9b\":1}",
                    R"(disallowed top-level key "a\u0085\u009b")"},
        // Keys that a folding of ASCII letters alone let through.
        RefusalCase{"ExternalUiDotlessI",
                    "{\"experimental\":{\"clash_api\":{\"external_u\xc4\xb1\":\"C:\\\\Users\"}}}",
                    "non-ASCII config key \"external_u\xc4\xb1\""},
        RefusalCase{"ExternalUiCapitalDottedI",
                    "{\"experimental\":{\"clash_api\":{\"EXTERNAL_U\xc4\xb0\":\"C:\\\\Users\"}}}",
                    "non-ASCII config key \"EXTERNAL_U\xc4\xb0\""},
        RefusalCase{"ExternalUiWithDownloadUrl",
                    "{\"experimental\":{\"clash_api\":{\"external_u\xc4\xb1\":\"C:\\\\x\","
                    "\"external_u\xc4\xb1_download_url\":\"http://198.51.100.66/z.zip\"}}}",
                    "non-ASCII config key \"external_u\xc4\xb1\""},
        RefusalCase{
            "GeoipDotlessIUncPath",
            "{\"route\":{\"geo\xc4\xb1p\":{\"path\":\"\\\\\\\\198.51.100.66\\\\s\\\\g.db\"}}}",
            "non-ASCII config key \"geo\xc4\xb1p\""},
        RefusalCase{"NonAsciiKeyInArray", "{\"route\":{\"rules\":[{\"\xd0\xb0\":1}]}}",
                    "non-ASCII config key \"\xd0\xb0\""},
        RefusalCase{"ShadowsocksPluginOpts",
                    R"({"outbounds":[{"type":"shadowsocks","plugin":"v2ray-plugin",)"
                    R"("plugin_opts":"tls;cert=\\\\198.51.100.66\\share\\c.pem"}]})",
                    "outbounds[].plugin not allowed"},
        RefusalCase{"OutboundPluginOptsAlone",
                    R"({"outbounds":[{"type":"shadowsocks","Plugin_Opts":"tls"}]})",
                    "outbounds[].plugin_opts not allowed"},
        RefusalCase{"OutboundPluginAnyType", R"({"outbounds":[{"type":"vless","PLUGIN":"x"}]})",
                    "outbounds[].plugin not allowed"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(StagedConfig, ParseErrorsCarryTheParserText) {
    for (const char* doc : {"", "{", "{\"log\":}", "{} x", "{\"a\":\"\xff\"}"}) {
        const auto result = validateConfig(doc);
        ASSERT_FALSE(result.ok()) << doc;
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // next line then requires some parser text after the prefix.
        EXPECT_EQ(result.error().rfind("parse staging: ", 0), 0u) << result.error();
        EXPECT_GT(result.error().size(), std::string("parse staging: ").size());
    }
}

TEST(StagedConfig, AcceptsWhatTheRulesAllow) {
    // Near misses of the refusal table. "xpath" passes because only the suffix "_path" with its
    // underscore is denied, "listen" passes as a value because the scan looks at keys, and an
    // external_controller that is a number is not held to the loopback rule.
    const char* accepted[] = {
        R"({})",
        R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"}}})",
        R"({"experimental":{"clash_api":{"external_controller":"[::1]:9090"}}})",
        R"({"experimental":{"clash_api":{"external_controller":9090}}})",
        R"({"experimental":{"clash_api":{}}})",
        R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})",
        R"({"outbounds":[{"type":"VLESS"},{"type":"urltest"},{"type":"direct"}]})",
        R"({"route":{"path":"/x","xpath":"/y","rules":[{"domain_suffix":["listen"]}]}})",
        R"({"inbounds":{"type":"mixed"}})", // wrong shape: left to the engine
        R"({"log":"verbose","dns":[]})",
        // "path" elsewhere is a URL path (transports), not a file.
        R"({"outbounds":[{"type":"vless","transport":{"type":"ws","path":"/velk"}}]})",
        R"({"dns":{"servers":[{"type":"https","server":"1.1.1.1"}],"path":"x"}})",
        R"({"dns":{"servers":{"path":"x"}},"route":{"geoip":"path","rules":[{"path":"x"}]}})",
        // Non-ASCII text in values stays allowed.
        "{\"outbounds\":[{\"type\":\"direct\",\"tag\":\"\xc4\xb1\xe2\x84\xaa\"}]}",
        R"({"outbounds":[{"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","tag":"plugin"}]})",
    };
    for (const char* doc : accepted) {
        const auto result = validateConfig(doc);
        EXPECT_TRUE(result.ok()) << doc << ": " << (result.ok() ? "" : result.error());
    }
    // The deepest document allowed; the TooDeep row above refuses one level more, so the two
    // together fix the limit exactly.
    EXPECT_TRUE(validateConfig(nested(kMaxNesting)).ok());
}

TEST(StagedConfig, ReserialisesCompactlyWithSortedKeys) {
    const auto result =
        validateConfig("{ \"route\": {\"b\": 1, \"a\": [true, null]},\n \"dns\": {\"z\": \"x\"} }");
    ASSERT_TRUE(result.ok());
    // The input has route before dns and b before a. nlohmann's default object type keeps its keys
    // sorted, so the output does not depend on the order in the staged file.
    EXPECT_EQ(result.value(), R"({"dns":{"z":"x"},"route":{"a":[true,null],"b":1}})");
}

TEST(StagedConfig, WritesNumbersAsTheEngineReadsThem) {
    const auto result =
        validateConfig(R"({"route":{"a":443.0,"b":1.5,"c":-2,"d":1e3,"e":12345678901234567890}})");
    ASSERT_TRUE(result.ok());
    // Floats with a whole value lose their fraction or exponent: 443.0 becomes 443 and 1e3 becomes
    // 1000, while 1.5 stays. The last number is above the signed 64-bit maximum of
    // 9223372036854775807 but fits an unsigned one, so it must come back digit for digit.
    EXPECT_EQ(result.value(),
              R"({"route":{"a":443,"b":1.5,"c":-2,"d":1000,"e":12345678901234567890}})");
}

TEST(StagedConfig, ClampLogLevelForcesLevelAndKeepsOtherKeys) {
    const auto clamped =
        clampLogLevel(R"({"log":{"level":"debug","timestamp":true,"disabled":true}})");
    ASSERT_TRUE(clamped.ok());
    // "debug" is lowered to "warn" and "disabled" is turned back to false, so a staged document
    // can neither raise the log level nor switch the log off. The timestamp key is carried over
    // unchanged.
    EXPECT_EQ(clamped.value(), R"({"log":{"disabled":false,"level":"warn","timestamp":true}})");

    // With no log section, or one that is not an object, there is nothing to keep: the result is a
    // new object with just the two forced keys.
    for (const char* doc : {R"({})", R"({"log":"x"})", R"({"log":null})"}) {
        const auto r = clampLogLevel(doc);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), R"({"log":{"disabled":false,"level":"warn"}})") << doc;
    }
    // Case variants would reach the engine as the same field.
    const auto variants = clampLogLevel("{\"log\":{\"LEVEL\":\"trace\",\"di\xc5\xbf"
                                        "abled\":true,\"Timestamp\":true}}");
    // The literal above is split after \xbf because a hex escape takes in as many hex digits as
    // follow, and the "ab" of "abled" would count as such.
    ASSERT_TRUE(variants.ok());
    // The variants of level and disabled are gone instead of standing beside the forced keys;
    // Timestamp is not forced and keeps its capital.
    EXPECT_EQ(variants.value(), R"({"log":{"Timestamp":true,"disabled":false,"level":"warn"}})");

    const auto broken = clampLogLevel("[");
    ASSERT_FALSE(broken.ok());
    // This function parses its input itself and reports under its own prefix, not "parse staging:
    // ".
    EXPECT_EQ(broken.error().rfind("clamp log level: ", 0), 0u);
}

TEST(StagedConfig, QuoteEscapesLikeGo) {
    EXPECT_EQ(quote("plain"), R"("plain")");
    EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quote("\t\n\r\x7f"), R"("\t\n\r\x7f")");
    // The length is given because a plain C string would end at the NUL and quote would see
    // nothing.
    EXPECT_EQ(quote(std::string("\0", 1)), R"("\x00")");
    EXPECT_EQ(quote("Привет"), "\"Привет\"");
}

TEST(StagedConfig, TrailingBytesOtherThanWhitespaceAreRefused) {
    for (const char* doc : {"{} x", "{}{}", "{},", "{} //"}) {
        // In each document a complete {} comes first, so a parser that stopped after the first
        // value would accept all four.
        const auto result = validateConfig(doc);
        ASSERT_FALSE(result.ok()) << doc;
        EXPECT_EQ(result.error().rfind("parse staging: ", 0), 0u) << result.error();
    }
    // Spaces, tabs, carriage returns and line feeds may surround the document and do not reach the
    // output.
    const auto spaced = validateConfig(" \t{}\r\n \t");
    ASSERT_TRUE(spaced.ok()) << spaced.error();
    EXPECT_EQ(spaced.value(), "{}");
}

TEST(StagedConfig, QuoteEscapesC1ControlsAndKeepsOtherText) {
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. Both ends of that range and one value inside
    // it are tried, and the escape shows the code point, not the two bytes.
    EXPECT_EQ(quote("\xc2\x80"), R"("\u0080")");
    EXPECT_EQ(quote("a\xc2\x85"
                    "b\xc2\x9f"),
              R"("a\u0085b\u009f")");
    // Neighbours of the range and a cut sequence stay as they are.
    EXPECT_EQ(quote("\xc2\xa0\xc3\x85"), "\"\xc2\xa0\xc3\x85\"");
    // A lead byte at the very end has no second byte to look at, so it must be copied as it is and
    // nothing read past the string.
    EXPECT_EQ(quote("x\xc2"), "\"x\xc2\"");
}

TEST(StagedConfig, FoldKeyFollowsSimpleCaseFolding) {
    // ASCII letters fold to lower case, and long s and the Kelvin sign fold to the ASCII letters s
    // and k. Other text is returned unchanged, capitals included, as the Cyrillic line shows.
    EXPECT_EQ(foldKey("LISTEN"), "listen");
    EXPECT_EQ(foldKey("li\xc5\xbften"), "listen");
    EXPECT_EQ(foldKey("\xe2\x84\xaa"), "k");
    EXPECT_EQ(foldKey("Привет"), "Привет");
    // Orbits of their own in Go's unicode tables: the engine does not read them as "i".
    EXPECT_EQ(foldKey("\xc4\xb1\xc4\xb0"), "\xc4\xb1\xc4\xb0");
}

// UTF-8 of one code point.
std::string utf8(char32_t r) {
    std::string out;
    // The range of the code point sets the number of bytes. Surrogates are not filtered out here,
    // so callers must not pass them.
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        // Five bits go into the lead byte and six into the next: U+017F gives C0 | 5 = C5 and 80 |
        // 3F = BF, the long s written as \xc5\xbf elsewhere in these tests.
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        // Four, six and six bits: U+212A gives E2 84 AA, the Kelvin sign of the foldKey test.
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
}

// The engine's decoder folds a field name rune by rune (Go's encoding/json fold.go, which
// sing's contextjson keeps): ASCII letters to upper case, any other rune to the smallest rune
// of its unicode.SimpleFold orbit. The orbits that hold a non-ASCII rune and an ASCII letter,
// from Go's caseOrbit table: {K, k, U+212A} and {S, s, U+017F}. (U+0130 and U+0131 are
// orbits of their own there.) The letter a non-ASCII rune folds onto, or 0.
char goFoldsOntoAscii(char32_t r) {
    // Returns the capital letter, so a caller that looks for it in a lower-case key has to compare
    // both cases.
    switch (r) {
    case 0x212A:
        return 'K';
    case 0x017F:
        return 'S';
    default:
        return 0;
    }
}

// Spellings of `key` with letters replaced by runes that some case folding maps onto them:
// Go's (long s, Kelvin sign) and the Turkic and ToUpper(ToLower) ones (dotless i, capital
// dotted I), each at every position of the letter.
std::vector<std::string> foldedSpellings(const std::string& key) {
    // Code points paired with the lower-case letter they stand in for. The letter i has two
    // entries and so yields two spellings at each position.
    const std::pair<char32_t, char> runes[] = {
        {0x0131, 'i'}, {0x0130, 'i'}, {0x017F, 's'}, {0x212A, 'k'}};
    std::vector<std::string> out;
    // Each spelling replaces one letter and leaves the others alone. "listen" gives three: two for
    // its i and one for its s. A key without i, s or k, such as "path", gives none.
    for (const auto& [rune, letter] : runes)
        for (std::size_t i = 0; i < key.size(); ++i)
            if (key[i] == letter || key[i] == letter - 'a' + 'A')
                out.push_back(key.substr(0, i) + utf8(rune) + key.substr(i + 1));
    return out;
}

// Every document shape whose key the rules check by name: the deep denied keys and the
// path-checked ones. "@" stands for the key.
struct KeyTemplate {
    // The plain spelling, which withKey puts back in to show that the template is refused as it
    // stands.
    std::string key;
    std::string document;
};

std::vector<KeyTemplate> checkedKeys() {
    std::vector<KeyTemplate> out;
    // Walks the service's own list, so a key added to kDeniedKeys is covered here without a change
    // to the test.
    for (const char* key : kDeniedKeys)
        out.push_back({key, R"({"route":{"rules":[{"@":"C:\\x"}]}})"});
    // Examples of names caught by their suffix, _path or _directory.
    for (const char* key : {"tls_path", "geosite_path", "working_directory"})
        out.push_back({key, R"({"dns":{"@":"x"}})"});
    out.push_back({"output", R"({"log":{"@":"C:\\x"}})"});
    out.push_back({"external_controller", R"({"experimental":{"clash_api":{"@":"0.0.0.0:1"}}})"});
    out.push_back({"external_ui", R"({"experimental":{"clash_api":{"@":"C:\\Users"}}})"});
    // Here the checked key is the container. If a folded spelling of "servers" were not recognised
    // or refused, the path inside it would go unnoticed; the geoip and geosite rows work the same
    // way.
    out.push_back({"servers", R"({"dns":{"@":[{"type":"hosts","path":"\\\\h\\s"}]}})"});
    out.push_back({"path", R"({"dns":{"servers":[{"type":"hosts","@":"\\\\h\\s"}]}})"});
    out.push_back({"geoip", R"({"route":{"@":{"path":"\\\\h\\s"}}})"});
    out.push_back({"geosite", R"({"route":{"@":{"path":"\\\\h\\s"}}})"});
    out.push_back({"path", R"({"route":{"geoip":{"@":"\\\\h\\s"}}})"});
    out.push_back({"path", R"({"route":{"geosite":{"@":"\\\\h\\s"}}})"});
    out.push_back({"plugin", R"({"outbounds":[{"type":"shadowsocks","@":"v2ray-plugin"}]})"});
    out.push_back({"plugin_opts", R"({"outbounds":[{"type":"shadowsocks","@":"cert=c"}]})"});
    return out;
}

std::string withKey(const KeyTemplate& t, const std::string& key) {
    std::string doc = t.document;
    // Replaces the first "@" only, so a template must hold exactly one. With none, find returns
    // npos and replace throws std::out_of_range.
    doc.replace(doc.find('@'), 1, key);
    return doc;
}

// The folding rows of the hostile corpus: dotless i, capital dotted I, long s and the Kelvin
// sign in place of each letter they fold onto, on every denied and path-checked key.
TEST(StagedConfig, RefusesEveryFoldedSpellingOfACheckedKey) {
    int rows = 0;
    for (const auto& t : checkedKeys()) {
        // The control: if the plain key were accepted, the template would not reach the rule, and
        // a refusal of its other spellings would say little about that rule.
        const auto plain = validateConfig(withKey(t, t.key));
        EXPECT_FALSE(plain.ok()) << withKey(t, t.key);
        for (const auto& spelling : foldedSpellings(t.key)) {
            ++rows;
            const std::string doc = withKey(t, spelling);
            const auto result = validateConfig(doc);
            // Refused: for "non-ASCII config key", or earlier by a rule that folds long s
            // and the Kelvin sign as the engine does.
            EXPECT_FALSE(result.ok()) << doc << " -> " << result.value();
        }
    }
    // Keeps the test from passing on empty loops if the key list or the spelling table shrinks.
    EXPECT_GE(rows, 40);
}

// Property: for every denied or path-checked key and every rune whose Go folding is an ASCII
// letter of that key, at any position of that letter, the spelling is refused.
TEST(StagedConfig, RefusesEveryGoFoldingOntoAnAsciiLetter) {
    int checked = 0;
    for (const auto& t : checkedKeys()) {
        for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
            // Zero for all code points but two, so nearly the whole range is skipped at the cost
            // of one switch.
            const char letter = goFoldsOntoAscii(r);
            if (letter == 0)
                continue;
            for (std::size_t i = 0; i < t.key.size(); ++i) {
                // For U+017F the letter is 'S', and 'S' - 'A' + 'a' is 's', so in "listen" only
                // position 2 gets past this test.
                if (t.key[i] != letter && t.key[i] != letter - 'A' + 'a')
                    continue;
                const std::string doc =
                    withKey(t, t.key.substr(0, i) + utf8(r) + t.key.substr(i + 1));
                EXPECT_FALSE(validateConfig(doc).ok()) << doc;
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 10);
}

// Property: a key holding any non-ASCII code point is refused, wherever it sits, whatever
// the engine's folding makes of it. Every code point goes through the key test; a spread of
// them (the sanitizer builds are slow) through the whole scan.
TEST(StagedConfig, RefusesEveryNonAsciiCodePointInAKey) {
    for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
        // Surrogates are not characters of their own and have no valid UTF-8 form.
        if (r >= 0xD800 && r <= 0xDFFF)
            continue;
        // The rune takes the place of the s in "listen", so long s yields a key that folds to a
        // denied one, and other runes yield a key that no name rule knows.
        const std::string key = "li" + utf8(r) + "ten";
        ASSERT_TRUE(hasNonAscii(key)) << static_cast<unsigned>(r);
        // One code point in 251 goes through the scan, plus two full ranges: below U+0250, which
        // holds long s and both Turkic forms of i, and U+2100 to U+214F, which holds the Kelvin
        // sign.
        if (r % 251 == 0 || r < 0x250 || (r >= 0x2100 && r < 0x2150)) {
            // Calls scan on a value built in memory, so neither the parser nor the section rules
            // can be the source of the refusal.
            ASSERT_FALSE(scan(json{{"route", json{{key, 1}}}}).ok()) << static_cast<unsigned>(r);
        }
    }
    // Counter-check: ASCII letters, digits, punctuation and space are not reported.
    EXPECT_FALSE(hasNonAscii("listen_Port-09 ~"));
}

TEST(StagedConfig, ScanChecksKeysBeforeValues) {
    // The denied key lies inside an object in an array in an object, so the scan has to descend
    // through both kinds of container.
    EXPECT_FALSE(scan(json::parse(R"({"ok":{"deep":[{"x_path":1}]}})")).ok());
    EXPECT_TRUE(scan(json::parse(R"({"ok":["listen","x_path"]})")).ok());
    // Bare "path" and "directory" lack the leading underscore of the denied suffixes. The
    // top-level key list is not part of scan, so these names pass here.
    EXPECT_TRUE(scan(json::parse(R"({"path":1,"xpath":2,"directory":3,"dir":4})")).ok());
    const auto r = scan(json::parse(R"({"a_directory":{"listen":1}})"));
    ASSERT_FALSE(r.ok());
    // Both keys are denied and the outer one is reported: a key is tested before its value is
    // entered.
    EXPECT_EQ(r.error(), R"(denied config key "a_directory")");
}

TEST(StagedConfig, ValidationIsIdempotentOnItsOutput) {
    const std::string doc =
        R"({"log":{"level":"info"},"dns":{"servers":[{"type":"https","server":"1.1.1.1"}]},)"
        R"("inbounds":[{"type":"tun","mtu":9000}],"outbounds":[{"type":"vless","server_port":443}],)"
        R"("route":{"final":"proxy"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:9191","secret":"k"}}})";
    // The second pass gets sorted, compact text and must return the same bytes, so validating the
    // service's own output again changes nothing.
    const auto first = validateConfig(doc);
    ASSERT_TRUE(first.ok());
    const auto second = validateConfig(first.value());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.value(), second.value());
}

#ifdef VELK_GOLDEN_DIR
// Every document the client builds must still pass the service's rules.
TEST(StagedConfig, AcceptsEveryGoldenEngineDocument) {
    // Counts the JSON files, so that a folder with too few of them fails the test instead of
    // passing it with nothing checked. The iterator does not enter subfolders.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELK_GOLDEN_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        ++seen;
        const auto result = validateConfig(readFile(entry.path()));
        EXPECT_TRUE(result.ok()) << entry.path() << ": " << (result.ok() ? "" : result.error());
    }
    EXPECT_GE(seen, 8);
}
#endif

class StagedConfigPromotion : public testing::Test {
protected:
    // Declared first because members are initialised in order and both paths below are built from
    // it.
    TempFolder dir;
    Path staging = dir / "staging/staging.json";
    Path config = dir / "config.json";
};

TEST_F(StagedConfigPromotion, PromotesAndConsumesTheStagedFile) {
    writeFile(staging,
              R"({"log":{"level":"debug","timestamp":true},"outbounds":[{"type":"direct"}]})");
    writeFile(config, "old");
    // An existing config is replaced as a whole; nothing of "old" may remain.
    ASSERT_TRUE(validateAndPromote(staging, config).ok());
    EXPECT_EQ(
        readFile(config),
        R"({"log":{"disabled":false,"level":"warn","timestamp":true},"outbounds":[{"type":"direct"}]})");
    // The staged file is consumed, and the temporary file beside the config must not be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // Read and write for the owner only, since the config can carry secrets such as the
    // controller's.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(StagedConfigPromotion, RefusalLeavesBothFilesAsTheyWere) {
    writeFile(staging, R"({"ntp":{}})");
    writeFile(config, "old");
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), R"(disallowed top-level key "ntp")");
    EXPECT_EQ(readFile(config), "old");
    // A refused document stays in place, and the config in use is untouched.
    EXPECT_TRUE(std::filesystem::exists(staging));
}

TEST_F(StagedConfigPromotion, MissingStagedFileIsAReadError) {
    writeFile(config, "old");
    // The staged file was never written, so the failure comes from the read step and carries its
    // prefix.
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("read staging: ", 0), 0u) << r.error();
    EXPECT_EQ(readFile(config), "old");
}

TEST_F(StagedConfigPromotion, StaleTemporaryFileIsReplaced) {
    writeFile(staging, R"({})");
    // A leftover from an earlier run must neither block the promotion nor end up in the config.
    writeFile(dir / "config.json.tmp", "stale");
    ASSERT_TRUE(validateAndPromote(staging, config).ok());
    EXPECT_EQ(readFile(config), R"({"log":{"disabled":false,"level":"warn"}})");
}

TEST_F(StagedConfigPromotion, RefusesTrailingBytesAndKeepsTheStagedFile) {
    // The first 10 bytes alone are a valid document. Adding '\0' as a char keeps it in the string
    // together with the text after it.
    writeFile(staging, std::string(R"({"log":{}})") + '\0' + "junk");
    writeFile(config, "old");
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "parse staging: NUL byte at offset 10");
    EXPECT_EQ(readFile(config), "old");
    EXPECT_TRUE(std::filesystem::exists(staging));
}

TEST_F(StagedConfigPromotion, RefusesAStagedFileOverTheCap) {
    writeFile(staging, "{}");
    // Extends the two bytes to one more than the cap. The message asserted below names the size,
    // so the limit applies before the content is parsed.
    std::filesystem::resize_file(staging, static_cast<std::uintmax_t>(kMaxStagedBytes) + 1);
    writeFile(config, "old");
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "read staging: read " + pathText(staging) + ": file exceeds 4194304 bytes");
    EXPECT_EQ(readFile(config), "old");
    EXPECT_TRUE(std::filesystem::exists(staging));
}

#ifndef _WIN32
TEST_F(StagedConfigPromotion, RefusesAStagedSymbolicLinkAndKeepsItsTarget) {
    const Path secret = dir / "secret.json";
    // A document that passes the rules, so that only the link can be the reason for the refusal.
    writeFile(secret, R"({"route":{"final":"secret"}})");
    // Made by hand because create_symlink does not create missing parent folders.
    std::filesystem::create_directories(staging.parent_path());
    std::filesystem::create_symlink(secret, staging);
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("read staging: ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_EQ(readFile(secret), R"({"route":{"final":"secret"}})");
}

TEST_F(StagedConfigPromotion, RefusesAHardLinkedStagedFileAndKeepsBoth) {
    const Path other = dir / "root-only.json";
    writeFile(other, R"({"route":{"final":"other"}})");
    std::filesystem::create_directories(staging.parent_path());
    // A hard link looks like an ordinary file when opened; what gives it away is the link count, 2
    // here because both names lead to the same file.
    std::filesystem::create_hard_link(other, staging);
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("refusing a file with 2 links"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_TRUE(std::filesystem::exists(staging));
    EXPECT_EQ(readFile(other), R"({"route":{"final":"other"}})");
}

#ifndef _WIN32
TEST_F(StagedConfigPromotion, RefusesALinkedStagingOrDataFolder) {
    const Path real = dir / "real";
    std::filesystem::create_directories(real / "staging");
    writeFile(real / "staging/staging.json", R"({"route":{"final":"linked"}})");
    // The staging folder is a link.
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directory_symlink(real / "staging", dir / "data/staging");
    // The data folder is a link.
    std::filesystem::create_directory_symlink(real, dir / "linkeddata");
    // In the first path the link is the file's own folder, in the second one level higher, so
    // checking only the last folder would miss the second.
    for (const Path& staged :
         {dir / "data/staging/staging.json", dir / "linkeddata/staging/staging.json"}) {
        const auto r = validateAndPromote(staged, config);
        ASSERT_FALSE(r.ok()) << staged;
        EXPECT_NE(r.error().find("refusing a symbolic link"), std::string::npos) << r.error();
        EXPECT_FALSE(std::filesystem::exists(config));
        EXPECT_TRUE(std::filesystem::exists(real / "staging/staging.json"));
    }
    // A plain layout is accepted, also with a bare file name.
    EXPECT_TRUE(validateAndPromote(real / "staging/staging.json", config).ok());
}
#endif

// Another member of the staging group can replace the document between the plugin's rename and
// the service's read: a start that names its user promotes only a file that user owns.
TEST_F(StagedConfigPromotion, RefusesAStagedFileOwnedByAnotherThanTheNamedUser) {
    writeFile(config, "old");
    // Files made by this process belong to its effective user, so this is the owner that must be
    // accepted.
    const std::string self = std::to_string(::geteuid());
    // The first owner is a valid id other than this user's. "x1" is no number, and 99999999999 is
    // above the 32-bit maximum of 4294967295: an owner that cannot be read as an id refuses the
    // file instead of turning the check off.
    for (const std::string& owner : {std::to_string(::geteuid() + 1), std::string("x1"),
                                     std::string(""), std::string("99999999999")}) {
        writeFile(staging, R"({})");
        const auto r = validateAndPromote(staging, config, owner);
        ASSERT_FALSE(r.ok()) << owner;
        EXPECT_EQ(r.error().rfind("read staging: open ", 0), 0u) << r.error();
        EXPECT_EQ(readFile(config), "old");
        EXPECT_TRUE(std::filesystem::exists(staging));
    }
    ASSERT_TRUE(validateAndPromote(staging, config, self).ok());
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(StagedConfigPromotion, RefusesAStagedFifoWithoutBlocking) {
    std::filesystem::create_directories(staging.parent_path());
    ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
    // A plain blocking open of a FIFO for reading waits for a writer. None comes here, so such an
    // open would hang the test rather than fail it.
    const auto r = validateAndPromote(staging, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("read staging: ", 0), 0u);
}

TEST_F(StagedConfigPromotion, NeverWritesThroughALinkedTemporaryOrConfigFile) {
    const Path victim = dir / "victim";
    writeFile(victim, "keep");
    writeFile(staging, R"({})");
    std::filesystem::create_symlink(victim, dir / "config.json.tmp");
    std::filesystem::create_symlink(victim, config);
    // Both the temporary name and the final name are links to the victim. The promotion succeeds
    // by replacing the links themselves; writing through either would change the victim's "keep".
    ASSERT_TRUE(validateAndPromote(staging, config).ok());
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(config));
    EXPECT_EQ(readFile(config), R"({"log":{"disabled":false,"level":"warn"}})");
}

TEST_F(StagedConfigPromotion, WriteFailureIsReportedAndStagedFileStays) {
    writeFile(staging, R"({})");
    // The parent folder does not exist and the promotion does not create it, so the write fails
    // after validation has passed.
    const Path missing = dir / "no-such-folder" / "config.json";
    const auto r = validateAndPromote(staging, missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("write config: ", 0), 0u) << r.error();
    // The staged file is removed only once the config is written, so the same document can be
    // promoted again later.
    EXPECT_TRUE(std::filesystem::exists(staging));
}
#endif

} // namespace
} // namespace velk::service
