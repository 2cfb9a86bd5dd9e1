/*
 * Drives the home screen against a real VPN controller and compares what its widgets show with
 * what the controller is doing. A HomeWorld supplies the controller, the scripted service channel,
 * the probe and error scripts, and a log of what the screen asked for. A test usually shows the
 * screen, acts by tap, key or script, moves the virtual clock with scheduler.advance(), and then
 * reads the widgets. Nothing timed happens until the clock is advanced, and posted Qt events need
 * their own flush before texts, paints or geometry are read.
 */
#include "home_world.h"
#include "ui/home/action_button.h"
#include "ui/home/traffic_text.h"
#include "ui/theme/brand.h"

#include <QFrame>
#include <QLayout>
#include <QStringList>
#include <QTest>
#include <functional>

namespace velk {
namespace {

using test_support::HomeWorld;

// The drive step brings a fresh world into an episode and the precondition proves that the
// controller really got there before any text is compared. Without it a row could pass by
// coincidence: "Connecting…" is the status both for a first dial and for a silent reconnect on a
// tunnel that is still up.
TEST(HomeScreen, StatusButtonErrorAndTrafficFollowTheControllerThroughRealEpisodes) {
    struct Case {
        const char* name;
        std::function<void(HomeWorld&)> drive;
        std::function<bool(const VpnController&)> precondition;
        const char* status;
        const char* button;
        const char* error; // "" hidden
        bool traffic;
    };
    const Case cases[] = {
        {"launch", [](HomeWorld&) {},
         [](const VpnController& v) { return v.state() == VpnState::disconnected; }, "Disconnected",
         "Connect", "", false},
        {"dialling",
         [](HomeWorld& w) {
             // The hold is placed before the toggle so that it catches the start call, which keeps
             // the row in connecting while the texts are read.
             w.channel.hold(QStringLiteral("start"));
             w.vpn->toggle();
         },
         [](const VpnController& v) { return v.state() == VpnState::connecting; }, "Connecting…",
         "Stop", "", false},
        {"connected", [](HomeWorld& w) { w.connectByTap(); },
         [](const VpnController& v) { return v.state() == VpnState::connected; }, "Connected",
         "Disconnect", "", true},
        {"silent failover after a dead verdict, still connected",
         [](HomeWorld& w) {
             // Two missed probes; the service is slow to stop the old tunnel, so the
             // state still reads connected while the silent reconnect fails over.
             w.probeScript = {false, false};
             w.connectByTap();
             // The hold has to be in place before the clock runs. The stop of the old tunnel falls
             // within these six seconds, and once it completed the state would no longer read
             // connected, which the precondition demands.
             w.channel.hold(QStringLiteral("stop"));
             w.scheduler.advance(6'000);
         },
         [](const VpnController& v) {
             return v.state() == VpnState::connected && v.failingOver() && v.silentInFlight();
         },
         "Bypassing censorship…", "Disconnect", "", true},
        {"silent reconnect after a network change, still connected",
         [](HomeWorld& w) {
             // The dead verdict comes soon after a network change: a reconnect without
             // spending the failover budget, while the old tunnel is still being stopped.
             w.probeScript = {true, true, true, false, false};
             w.connectByTap();
             w.scheduler.advance(5'000);
             // The change is placed between the two advances so that the dead verdict follows it.
             // Two missed probes without a change end in failingOver() in the row above; here the
             // same two misses must give reconnecting() with failingOver() false, hence a
             // different status text.
             w.feed->change();
             w.channel.hold(QStringLiteral("stop"));
             w.scheduler.advance(10'000);
         },
         [](const VpnController& v) {
             return v.state() == VpnState::connected && v.reconnecting() && !v.failingOver();
         },
         "Connecting…", "Disconnect", "", true},
        {"dead end with the kill switch on",
         [](HomeWorld& w) { test_support::driveTo(w, test_support::Scene::deadEndSealed); },
         [](const VpnController& v) { return v.deadEnd() && v.state() == VpnState::connected; },
         "Couldn't connect. Please try again.", "Disconnect",
         "⚠ Couldn't connect. Please try again.", false},
        {"dead end after three failed starts",
         [](HomeWorld& w) {
             // The world is rebuilt with failover off, so the old screen is dropped first and a
             // new one is shown on the rebuilt controller. The toggle alone does not reach the
             // dead end: the retries need the 2'400 ms of virtual time.
             w.screen = nullptr;
             w.build({.probe = true, .failover = false});
             w.show();
             w.startFailsWith("engine_failed", "engine refused");
             w.vpn->toggle();
             w.scheduler.advance(2'400);
         },
         [](const VpnController& v) { return v.deadEnd() && v.state() == VpnState::disconnected; },
         "Disconnected", "Connect", "⚠ Couldn't connect. Please try again.", false},
        {"service not installed",
         [](HomeWorld& w) {
             // No clock advance follows the toggle, so the message must be there at once. The
             // precondition rules out a dead end, which means the text comes from the error of a
             // tunnel that is down.
             w.startFailsWith("service_missing", "the service is not installed");
             w.vpn->toggle();
         },
         [](const VpnController& v) { return !v.deadEnd(); }, "Disconnected", "Connect",
         "⚠ Velk VPN's tunnel service isn't installed correctly. Please reinstall the app.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeWorld w;
        w.show();
        c.drive(w);
        // A failed ASSERT leaves the whole test, so later rows do not run. The checks after it are
        // EXPECTs, which lets one row report all its wrong texts together.
        ASSERT_TRUE(c.precondition(*w.vpn));
        EXPECT_EQ(w.status(), QString::fromUtf8(c.status));
        EXPECT_EQ(w.screen->statusLine()->accessibleName(), w.status());
        EXPECT_EQ(w.button(), QString::fromUtf8(c.button));
        EXPECT_EQ(w.error(), QString::fromUtf8(c.error));
        EXPECT_EQ(w.trafficShown(), c.traffic);
        // One hour of virtual time runs after the controller is disposed, so timers that the
        // episode left armed within that hour fire while the world they refer to still exists.
        w.vpn->dispose();
        w.scheduler.advance(3'600'000);
    }
}

// The order is proved by what the world noted at the moment of the fetch: the state was still
// disconnected and no start call had been made. Reading the state after the click could not show
// this, as the controller is connecting by then.
TEST(HomeScreen, PressingWhileDisconnectedFetchesTheConfigurationFirstThenDials) {
    HomeWorld w;
    w.show();
    EXPECT_TRUE(w.screen->connectButton()->styleSheet().contains(ui::brandColor().name()));
    w.screen->connectButton()->click();
    ASSERT_EQ(w.fetches, 1);
    EXPECT_EQ(w.statesAtFetch, (std::vector<VpnState>{VpnState::disconnected}));
    EXPECT_EQ(w.startCallsAtFetch, (std::vector<int>{0}));
    EXPECT_EQ(w.userConnects, 1);
    EXPECT_EQ(w.vpn->state(), VpnState::connecting);
    EXPECT_EQ(w.button(), QStringLiteral("Stop"));
    // Despite its name, the idle colour is what the button wears once an attempt is running; the
    // brand colour marks the state in which a press connects.
    EXPECT_TRUE(w.screen->connectButton()->styleSheet().contains(ui::idleButtonColor().name()));
}

TEST(HomeScreen, PressingWhileConnectingShowsStopStopsTheAttemptAndFetchesNothing) {
    HomeWorld w;
    w.show();
    // Holding the start call keeps the attempt pending while the clock passes the tap guard, so
    // the second press meets a controller that is still connecting.
    w.channel.hold(QStringLiteral("start"));
    w.screen->connectButton()->click();
    ASSERT_EQ(w.fetches, 1);
    w.scheduler.advance(1'200); // past the tap guard
    ASSERT_EQ(w.button(), QStringLiteral("Stop"));

    w.screen->connectButton()->click();
    w.scheduler.advance(5'000);
    EXPECT_EQ(w.fetches, 1);
    EXPECT_EQ(w.vpn->state(), VpnState::disconnected);
    EXPECT_EQ(w.button(), QStringLiteral("Connect"));
    // The first press records the wish to be connected and the second withdraws it. Comparing the
    // whole list also catches a repeated write or one in the wrong order.
    EXPECT_EQ(w.intentWrites, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.error(), QString());
}

// connectByTap() reaches connected without a configuration fetch, so the expected count is 0 here,
// not 1 as in the tests that connect through the button.
TEST(HomeScreen, PressingWhileConnectedDisconnectsWithoutAFetch) {
    HomeWorld w;
    w.show();
    w.connectByTap();
    w.scheduler.advance(1'000);
    ASSERT_EQ(w.button(), QStringLiteral("Disconnect"));
    w.screen->connectButton()->click();
    // The service reports the tunnel down after the press has asked for the stop. The stop count
    // of 1 shows that this report does not set off a second stop.
    w.serviceSays("disconnected");
    w.scheduler.advance(5'000);
    EXPECT_EQ(w.fetches, 0);
    EXPECT_EQ(w.stopCalls(), 1);
    EXPECT_EQ(w.vpn->state(), VpnState::disconnected);
    EXPECT_EQ(w.button(), QStringLiteral("Connect"));
    EXPECT_EQ(w.intentWrites, (std::vector<bool>{true, false}));
}

TEST(HomeScreen, TheNodeLineNamesAutoOrTheChosenNodeInTheAppLanguage) {
    // The English screen is read completely before the Russian world is built, because a newer
    // catalogue also changes the texts of screens that are already up.
    HomeWorld en;
    en.show();
    EXPECT_EQ(en.screen->nodeLine()->text(), QStringLiteral("Current Node:  🌐 Auto (Best)"));
    en.vpn->switchNode(test_support::frankfurt());
    EXPECT_EQ(en.screen->nodeLine()->text(), QStringLiteral("Current Node:  🇩🇪 Frankfurt · 100ms"));

    HomeWorld ru(QStringLiteral("ru"));
    ru.show();
    ServerNode node = test_support::frankfurt();
    // The city is a known name followed by a part in brackets. The known name is translated and
    // the rest is kept, so "Frankfurt (Main)" with a ping of 87 ends the line as "Франкфурт (Main)
    // · 87ms".
    node.city = QStringLiteral("Frankfurt (Main)");
    node.ping = 87;
    ru.vpn->switchNode(node);
    EXPECT_TRUE(
        ru.screen->nodeLine()->text().endsWith(QStringLiteral(":  🇩🇪 Франкфурт (Main) · 87ms")))
        << qPrintable(ru.screen->nodeLine()->text());
    // The check above looks at the end of the line only, so this one makes sure that the label in
    // front is not left in English.
    EXPECT_FALSE(ru.screen->nodeLine()->text().startsWith(QStringLiteral("Current Node")));
}

TEST(HomeScreen, TheTrafficCardShowsPlaceholdersUntilASampleThenTheFourFiguresInOrder) {
    HomeWorld w;
    w.show();
    // With the stats call held the tunnel is up but no sample exists, which is the one moment when
    // the card is visible with placeholders.
    w.channel.hold(QStringLiteral("stats"));
    w.connectByTap();
    ASSERT_FALSE(w.vpn->stats());
    ASSERT_TRUE(w.trafficShown());
    const char* placeholders[] = {"— KB/s", "— KB/s", "— MB", "00:00:00"};
    const char* titles[] = {"Upload", "Download", "Usage", "Time"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w.screen->trafficFigure(i)->text(), QString::fromUtf8(placeholders[i]));
        EXPECT_EQ(w.screen->trafficTitle(i)->text(), QString::fromUtf8(titles[i]));
    }

    HomeWorld live;
    live.show();
    // The counters are running totals and start above zero, so a rate must come from their growth.
    // The first is download and the second upload: 3 * 1'048'576 more bytes in one second read
    // "3.0 MB/s", and 1'536 more, or 1.5 times 1'024, are rounded to "2 KB/s".
    live.engineCounters(40'000, 9'000);
    live.connectByTap();
    live.engineCounters(40'000 + 3 * 1'048'576, 9'000 + 1'536);
    live.scheduler.advance(1'000);
    const auto& sample = live.vpn->stats();
    ASSERT_TRUE(sample);
    // Distinct figures, so a figure in the wrong place shows.
    ASSERT_NE(sample->uploadRate, sample->downloadRate);
    const QString expected[] = {ui::formatSpeed(sample->uploadRate),
                                ui::formatSpeed(sample->downloadRate),
                                ui::formatBytes(sample->totalBytes), sample->duration};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(live.screen->trafficFigure(i)->text(), expected[i]) << i;
    // The loop takes its expected texts from the sample itself, so it would not notice upload and
    // download swapped inside the sample. These fixed texts would.
    EXPECT_EQ(live.screen->trafficFigure(1)->text(), QStringLiteral("3.0 MB/s"));
    EXPECT_EQ(live.screen->trafficFigure(0)->text(), QStringLiteral("2 KB/s"));
}

// Counts the paint events of a widget and of everything inside it.
class PaintCounter final : public QObject {
public:
    // The filter goes on the widgets that exist at construction; a child added later is not
    // counted. The counter must therefore be made after the screen is complete.
    explicit PaintCounter(QWidget& root) {
        root.installEventFilter(this);
        for (QWidget* child : root.findChildren<QWidget*>())
            child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false passes the event on, so counting does not stop the widget from painting.
        return false;
    }
};

// A sample arrives every second while connected: one that changes no figure paints nothing,
// and a page that is not shown is re-texted only when it shows again, then with the latest.
TEST(HomeScreen, SamplesRepaintOnlyWhatChangedAndOnlyOnAShownPage) {
    HomeWorld w;
    w.show();
    w.engineCounters(40'000, 9'000);
    w.connectByTap();
    w.scheduler.advance(3'000); // the rates settle at 0
    // Repaints still pending from the connect are delivered before the counter exists; otherwise
    // they would be counted as caused by the quiet samples.
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.trafficShown());
    const PaintCounter counter(*w.screen);
    const auto figures = [&] {
        QStringList out;
        for (int i = 0; i < 4; ++i)
            out << w.screen->trafficFigure(i)->text();
        return out;
    };
    const QStringList settled = figures();

    w.scheduler.advance(5'000);
    QCoreApplication::processEvents();
    // The comparison includes the Time figure, so it holds only while the duration text also stays
    // the same over these five seconds of virtual time.
    EXPECT_EQ(figures(), settled);
    EXPECT_EQ(counter.paints, 0);

    w.engineCounters(40'000 + 1'048'576, 9'000);
    w.scheduler.advance(1'000);
    // A changed label only schedules its repaint, so the event loop has to run before the paint
    // count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(w.screen->trafficFigure(1)->text(), QStringLiteral("1.0 MB/s"));
    EXPECT_GT(counter.paints, 0);

    w.screen->hide();
    // The total is now 4 MB above the start, of which 1 MB was counted before, so this second
    // carries 3 MB. The hidden label keeps "1.0 MB/s" and must read "3.0 MB/s" directly after
    // show(), with no further sample.
    w.engineCounters(40'000 + 4 * 1'048'576, 9'000);
    w.scheduler.advance(1'000);
    EXPECT_EQ(w.screen->trafficFigure(1)->text(), QStringLiteral("1.0 MB/s"));
    w.screen->show();
    EXPECT_EQ(w.screen->trafficFigure(1)->text(), QStringLiteral("3.0 MB/s"));
    EXPECT_EQ(w.screen->trafficFigure(2)->text(), ui::formatBytes(w.vpn->stats()->totalBytes));
}

TEST(HomeScreen, EveryControlIsReachedWithTabAndWorksWithSpaceEnterAndReturn) {
    HomeWorld w(QStringLiteral("ru"));
    w.show();
    // The Tab chain from the connect button reaches every control of the page in order.
    QList<QWidget*> chain;
    // The focus chain is a ring, so the walk ends when it is back at the connect button. It also
    // passes widgets that Tab does not stop at, hidden ones and ones outside the screen, which the
    // condition leaves out.
    QWidget* at = w.screen->connectButton();
    do {
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(w.screen.get()) &&
            w.screen->isAncestorOf(at))
            chain << at;
        at = at->nextInFocusChain();
    } while (at != w.screen->connectButton());
    EXPECT_EQ(chain, (QList<QWidget*>{w.screen->connectButton(), w.screen->pingButton(),
                                      w.screen->diagnosticsButton(), w.screen->messengerButton()}));
    for (QWidget* control : chain)
        EXPECT_FALSE(control->accessibleName().isEmpty());

    const Qt::Key keys[] = {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter};
    for (const Qt::Key key : keys) {
        SCOPED_TRACE(key);
        // Both logs are emptied for each key, so a key that does nothing cannot pass on what the
        // previous key opened.
        w.screensOpened.clear();
        w.urlsOpened.clear();
        QTest::keyClick(w.screen->pingButton(), key);
        QTest::keyClick(w.screen->diagnosticsButton(), key);
        QTest::keyClick(w.screen->messengerButton(), key);
        EXPECT_EQ(w.screensOpened,
                  (QStringList{QStringLiteral("ping"), QStringLiteral("diagnostics")}));
        EXPECT_EQ(w.urlsOpened, QStringList{QStringLiteral("https://t.me/velkvpn_ru")});
    }

    for (const Qt::Key key : keys) {
        SCOPED_TRACE(key);
        // The connect button needs a new world for each key, because a second press in the same
        // world would stop the attempt, not start one.
        HomeWorld fresh;
        fresh.show();
        QTest::keyClick(fresh.screen->connectButton(), key);
        EXPECT_EQ(fresh.fetches, 1);
        EXPECT_EQ(fresh.vpn->state(), VpnState::connecting);
    }
}

TEST(HomeScreen, TheMessengerButtonOpensTheChannelOfTheAppLanguage) {
    struct Case {
        const char* language;
        const char* url;
    };
    for (const Case& c :
         {Case{"en", "https://t.me/velkvpn"}, Case{"ru", "https://t.me/velkvpn_ru"},
          Case{"th", "https://t.me/velkvpn_th"}, Case{"fa", "https://t.me/velkvpn"}}) {
        SCOPED_TRACE(c.language);
        HomeWorld w(QString::fromLatin1(c.language));
        w.show();
        w.screen->messengerButton()->click();
        EXPECT_EQ(w.urlsOpened, QStringList{QString::fromLatin1(c.url)});
    }

    // Without deployment values there is no channel to open: the button says so by being
    // disabled rather than doing nothing.
    HomeWorld none;
    // The change is made to a local copy of the context, so it reaches only the screen built from
    // it below. The world is declared first and so outlives that screen.
    auto context = none.context();
    context.deployment = nullptr;
    ui::HomeScreen screen(context);
    EXPECT_FALSE(screen.messengerButton()->isEnabled());
}

TEST(HomeScreen, AnotherCatalogueRetextsTheScreenInPlace) {
    HomeWorld w;
    w.show();
    w.connectByTap();
    ASSERT_EQ(w.status(), QStringLiteral("Connected"));
    {
        // Creating a second catalogue while the world is alive switches the language, and its
        // destruction at the closing brace switches back to English.
        l10n::AppLocalizations russian(QStringLiteral("ru"));
        // The screen takes up the new language through a posted event. Without this flush the old
        // texts would still be read, and the same goes for the flush after the block.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(w.status(), l10n::text("statusConnected"));
        // The check above compares two lookups in the same catalogue and would also hold if both
        // gave English.
        EXPECT_NE(w.status(), QStringLiteral("Connected"));
        EXPECT_EQ(w.button(), l10n::text("btnDisconnect"));
        EXPECT_EQ(w.screen->trafficTitle(0)->text(), l10n::text("statUpload"));
        EXPECT_EQ(w.screen->connectButton()->accessibleName(), w.button());
    }
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(w.status(), QStringLiteral("Connected"));
}

TEST(HomeScreen, OnAWideWindowThePageIsAtMost480WideAndCentred) {
    struct Case {
        int window;
        int page;
    };
    // The limit sets in at a window width of 700: at 699 the page still fills the window, while at
    // 700 it is 480 wide and starts at (700 - 480) / 2 = 110.
    for (const Case& c : {Case{400, 400}, Case{699, 699}, Case{700, 480}, Case{1000, 480}}) {
        SCOPED_TRACE(c.window);
        HomeWorld w;
        w.show(c.window, 720);
        // Pending events are delivered and the layout is activated by hand, since the page would
        // otherwise still have the geometry from before the resize.
        QCoreApplication::sendPostedEvents();
        w.screen->layout()->activate();
        EXPECT_EQ(w.screen->page()->width(), c.page);
        const int left = w.screen->page()->x();
        EXPECT_EQ(left, (c.window - c.page) / 2);
    }
}

} // namespace
} // namespace velk
