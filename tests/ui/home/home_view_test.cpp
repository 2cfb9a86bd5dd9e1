/*
 * Checks, without a window or a controller, the functions that turn a controller snapshot into
 * text keys, button properties and card visibility, and the choice of the messenger channel. The
 * tables fix the order of precedence where several flags are set at once. The functions return
 * keys of the catalogue, not finished texts, so the results do not depend on a language.
 */
#include "ui/home/home_view.h"
#include "ui/home/messenger_link.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace velk::ui {
namespace {

constexpr auto off = VpnState::disconnected;
constexpr auto dialling = VpnState::connecting;
constexpr auto on = VpnState::connected;

// The parameters are not in the order of the fields: silent comes before reconnecting here, while
// HomeInputs takes reconnecting first. All of them are bool, so a swap would compile without a
// warning. An omitted error is nullopt, which is a different input from an empty string.
HomeInputs in(VpnState state, bool failingOver, bool silent, bool reconnecting, bool deadEnd,
              std::optional<QString> lastError = std::nullopt) {
    return {state, failingOver, reconnecting, silent, deadEnd, std::move(lastError)};
}

TEST(HomeView, TheStatusLineTakesTheFirstMatchingRule) {
    struct Case {
        const char* name;
        HomeInputs inputs;
        const char* status;
    };
    // A dead end counts only while connected and then beats everything else. Next comes failing
    // over, but only with an attempt in flight, that is while dialling, silent or reconnecting;
    // then a reconnect; and last the plain state. For example, connected with failingOver and
    // silent gives "statusBypassingBlock", but with failingOver alone it gives "statusConnected".
    const Case cases[] = {
        {"plain disconnected", in(off, false, false, false, false), "statusDisconnected"},
        {"plain connecting", in(dialling, false, false, false, false), "statusConnecting"},
        {"plain connected", in(on, false, false, false, false), "statusConnected"},
        {"sealed dead end beats failing over", in(on, true, true, true, true),
         "errConnectionFailed"},
        {"dead end while down reads the state", in(off, false, false, false, true),
         "statusDisconnected"},
        {"dead end while dialling reads the state", in(dialling, false, false, false, true),
         "statusConnecting"},
        {"failing over while dialling", in(dialling, true, false, false, false),
         "statusBypassingBlock"},
        {"failing over silently while still connected", in(on, true, true, false, false),
         "statusBypassingBlock"},
        {"failing over while reconnecting", in(off, true, false, true, false),
         "statusBypassingBlock"},
        {"failing over with nothing in flight reads the state", in(on, true, false, false, false),
         "statusConnected"},
        {"failing over left over while down", in(off, true, false, false, false),
         "statusDisconnected"},
        {"reconnecting while connected", in(on, false, true, true, false), "statusConnecting"},
        {"reconnecting while down", in(off, false, false, true, false), "statusConnecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys are C strings, so their characters are compared; EXPECT_EQ would compare the
        // pointers.
        EXPECT_STREQ(statusKey(c.inputs), c.status);
    }
}

TEST(HomeView, TheErrorLineShowsOnADeadEndOrWhileDownWithAnError) {
    const QString reinstall = QStringLiteral("reinstall_required");
    const QString refused = QStringLiteral("engine refused");
    struct Case {
        const char* name;
        HomeInputs inputs;
        const char* error; // null: hidden
    };
    // An error by itself is not enough to show the line. The same "engine refused" is hidden while
    // connected, shown while disconnected, and shown while connected once deadEnd is set. A dead
    // end without an error shows nothing here, so the text depends on both.
    const Case cases[] = {
        {"down without an error", in(off, false, false, false, false), nullptr},
        {"down with an empty error", in(off, false, false, false, false, QString()), nullptr},
        {"down, service missing", in(off, false, false, false, false, reinstall),
         "errReinstallRequired"},
        {"down, any other error", in(off, false, false, false, false, refused),
         "errConnectionFailed"},
        {"connected with a stale error", in(on, false, false, false, false, refused), nullptr},
        {"dialling with a stale error", in(dialling, false, false, false, false, refused), nullptr},
        {"sealed dead end", in(on, false, false, false, true, refused), "errConnectionFailed"},
        {"dead end without an error", in(on, false, false, false, true), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null key means that the line is hidden, so the two outcomes need different checks: a
        // string comparison when a key is expected and a pointer comparison when none is.
        const char* key = errorKey(c.inputs);
        if (c.error)
            EXPECT_STREQ(key, c.error);
        else
            EXPECT_EQ(key, nullptr) << key;
    }
}

// The label, the busy look and the fetch depend on the state alone, while the traffic card also
// looks at the dead end. The two connected rows differ only in that flag: the button stays
// "btnDisconnect" and the card disappears. Busy covers connected as well as connecting, so it does
// not mean that an attempt is running.
TEST(HomeView, TheButtonAndTheTrafficCardFollowTheState) {
    struct Case {
        VpnState state;
        bool deadEnd;
        const char* label;
        bool busy;
        bool fetch;
        bool traffic;
    };
    const Case cases[] = {
        {off, false, "btnConnect", false, true, false},
        {dialling, false, "btnStop", true, false, false},
        {on, false, "btnDisconnect", true, false, true},
        {on, true, "btnDisconnect", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_STREQ(connectButtonKey(c.state), c.label);
        EXPECT_EQ(connectButtonBusy(c.state), c.busy);
        EXPECT_EQ(pressStartsConfigFetch(c.state), c.fetch);
        EXPECT_EQ(trafficCardVisible(in(c.state, false, false, false, c.deadEnd)), c.traffic);
    }
}

TEST(MessengerLink, EachLanguageWithItsOwnChannelGetsItAndTheRestGetTheEnglishOne) {
    // The links are local to the test, so the choice is checked apart from the deployment values.
    // Persian has no entry here and must get the English link.
    const auto deployment = QJsonDocument::fromJson(R"({"messenger_channel_links": {
        "en": "https://t.me/en", "ru": "https://t.me/ru", "th": "https://t.me/th",
        "tr": ""}})")
                                .object();
    struct Case {
        const char* language;
        const char* url;
    };
    for (const Case& c : {Case{"ru", "https://t.me/ru"}, Case{"th", "https://t.me/th"},
                          Case{"en", "https://t.me/en"}, Case{"fa", "https://t.me/en"},
                          Case{"tr", "https://t.me/en"}, Case{"", "https://t.me/en"}}) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(messengerChannelUrl(deployment, QString::fromLatin1(c.language)),
                  QString::fromLatin1(c.url));
    }
    // The English fallback is itself looked up in the deployment values. With no links at all the
    // result is an empty string, even for a language that has its own channel above.
    EXPECT_EQ(messengerChannelUrl(QJsonObject(), QStringLiteral("ru")), QString());
}

} // namespace
} // namespace velk::ui
