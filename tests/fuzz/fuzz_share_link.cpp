// Share links: parseShareLink and the text-level helpers on arbitrary bytes, with the
// properties the rest of the client relies on checked on every input.
#include "core/links/endpoint_assignment.h"
#include "core/links/share_link.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The link is printed with the broken property, so the failing text can be read from the log
// without decoding the saved input file.
void check(bool ok, const char* what, const QString& input) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\ninput: %s\n", what, input.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    // fromUtf8 puts replacement characters in place of invalid sequences, so every byte string
    // gives some link text and no input has to be skipped.
    const QString link =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const auto parsed = parseShareLink(link);
    if (parsed) {
        check(parsed->port >= 1 && parsed->port <= 65535, "port in range", link);
        check(!parsed->uuid.isEmpty(), "uuid present", link);
        // Cleaning the fingerprint a second time must change nothing, which shows that the parser
        // stored a value already in its accepted form.
        check(safeFingerprint(parsed->fingerprint) == parsed->fingerprint, "safe fingerprint",
              link);
        check(parsed->security == parsed->security.toLower(), "security lower-cased", link);
        const bool reality = parsed->security == QLatin1String("reality");
        // Both checks are implications. A reality link must carry a public key, and a link with
        // other security must have an empty flow.
        check(!reality || !parsed->publicKey.isEmpty(), "reality has pbk", link);
        check(reality || parsed->flow.isEmpty(), "flow only with reality", link);
        // Other modules compare the dialled address with the link's host as text.
        const QString textHost = hostOfShareLink(link);
        // A negative key means the host is not IPv4 text. Host names and other forms are left out,
        // since only the IPv4 spelling is held to be unchanged.
        if (ipv4Key(textHost) >= 0)
            check(parsed->server == textHost, "IPv4 host kept as written", link);
    } else {
        check(parsed.error().source == link, "error carries its source", link);
        check(!parsed.error().message.isEmpty(), "error has a message", link);
    }

    // Rewrites never turn a readable link unreadable (or the reverse).
    const QString withFp = withFingerprint(link, QStringLiteral("edge"));
    // Only readability is compared, so a link that was unreadable must stay unreadable after the
    // rewrite.
    check(bool(parseShareLink(withFp)) == bool(parsed), "withFingerprint keeps readability", link);

    const QString aimed = shareLinkForCdnEndpoint(link, QStringLiteral("front.example.com"),
                                                  QStringLiteral("104.21.48.17"));
    // An unchanged result means the rewrite did not apply to this link, so there are no CDN fields
    // to check.
    if (aimed != link) {
        const auto again = parseShareLink(aimed);
        check(bool(again) == bool(parsed), "CDN rewrite keeps readability", link);
        if (again && parsed) {
            check(again->server == QLatin1String("104.21.48.17"), "CDN address dialled", link);
            check(again->sni == QLatin1String("front.example.com"), "CDN sni", link);
            check(again->hostHeader == QLatin1String("front.example.com"), "CDN host", link);
            // The three fields the rewrite may change are set back to their old values, and then
            // the whole structs are compared. A difference in some other field that the comparison
            // covers therefore fails without being listed here.
            ParsedShareLink rest = *again;
            rest.server = parsed->server;
            rest.sni = parsed->sni;
            rest.hostHeader = parsed->hostHeader;
            check(rest == *parsed, "CDN rewrite keeps every other field", link);
        }
    }

    // Without an '@' the index is -1, so left(0) is an empty prefix and the user info check passes
    // trivially.
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    // An empty host asks for a new port only, which is why the host must read the same before and
    // after.
    const QString moved = shareLinkWithEndpoint(link, QString(), 8443);
    if (moved != link) {
        check(moved.startsWith(link.left(at + 1)), "endpoint rewrite keeps user info", link);
        check(hostOfShareLink(moved) == hostOfShareLink(link), "empty host keeps host", link);
    }
    (void)isValidVlessLink(link);
    (void)withUuid(link, QStringLiteral("00000000-0000-4000-8000-000000000000"));
    (void)paramIndex(link, size % 7);
    return 0;
}
