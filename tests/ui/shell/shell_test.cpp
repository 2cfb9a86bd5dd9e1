/*
 * Drives the application frame on virtual time, from the splash through the shell to the start
 * step that may dial the tunnel. The shell, its navigation and its pages exist only once the
 * splash has run out, so a case that looks at them first passes through that hand-over. After it,
 * window width, language and the shared rootTab value are the inputs, and the navigation mode,
 * layout direction, page geometry and current tab are what must follow. The start step is judged
 * by the calls that reach the fake channel, with a separate ShellWorld for each situation so that
 * no counter carries over.
 */
#include "shell_fixture.h"

#include <QStackedWidget>
#include <QTest>
#include <QtMath>

namespace velk::test_support {
namespace {

using ui::NavigationMode;

// ---- The splash ------------------------------------------------------------------------

TEST_F(ShellFixture, SplashHandsOverToTheShellAfterOnePointFourSecondsAndNeverReturns) {
    makeFrame();
    frame->resize(400, 720);
    frame->show();
    ASSERT_NE(frame->splash(), nullptr);
    EXPECT_EQ(frame->shell(), nullptr);

    // One millisecond before the end nothing may have been built; the single millisecond advanced
    // next pins the boundary from the other side.
    scheduler.advance(ui::SplashScreen::kDuration - 1);
    EXPECT_EQ(frame->shell(), nullptr);
    EXPECT_FALSE(frame->splash()->hasFinished());

    // At 1.4 s the shell is in place under the splash, which then fades away.
    scheduler.advance(1);
    ASSERT_NE(frame->shell(), nullptr);
    EXPECT_NE(frame->splash(), nullptr);
    EXPECT_EQ(shellShownCount, 0);
    // The check is made slightly past the nominal fade, so it does not depend on the splash going
    // in the very last millisecond. The shown count rises only with the splash gone, not when the
    // shell is built.
    scheduler.advance(ui::AppFrame::kFadeDuration + 16);
    EXPECT_EQ(frame->splash(), nullptr);
    EXPECT_EQ(shellShownCount, 1);

    // A rebuild in another language brings a new shell, not the splash.
    settings.setLocaleOverride(QStringLiteral("tr"));
    // Far longer than the 1.4 s of the splash, so a repeated hand-over would show as a count of 2.
    scheduler.advance(5'000);
    settle();
    EXPECT_EQ(frame->splash(), nullptr);
    EXPECT_NE(frame->shell(), nullptr);
    EXPECT_EQ(shellShownCount, 1);
}

TEST_F(ShellFixture, SplashGlobeTurnsOncePerThreeSecondsFromItsFirstShow) {
    ui::SplashScreen splash(scheduler);
    scheduler.advance(500); // time before the show does not count
    EXPECT_EQ(splash.angle(), 0.0);
    splash.resize(400, 720);
    splash.show();
    // A turn is 2π in 3,000 ms, so 750 ms give 2π × 750 / 3,000 = π/2. At 3,000 the angle must
    // have wrapped to 0; a value near 2π fails, since the tolerance only covers rounding.
    const struct {
        Millis at;
        double angle;
    } rows[] = {{0, 0},     {750, M_PI_2},  {1'500, M_PI}, {2'250, 3 * M_PI_2},
                {3'000, 0}, {3'750, M_PI_2}};
    Millis now = 0;
    for (const auto& row : rows) {
        // The rows hold times since show() while advance() takes a step, hence the difference:
        // from 750 to 1,500 it moves 750 ms.
        scheduler.advance(row.at - now);
        now = row.at;
        EXPECT_NEAR(splash.angle(), row.angle, 1e-9) << "at " << row.at;
    }
}

// ---- Width thresholds ------------------------------------------------------------------

TEST_F(ShellFixture, NavigationFollowsTheWindowWidth) {
    makeFrame();
    showThroughSplash();
    // Both sides of the thresholds at 700 and 900 are tried. The closing 699 goes straight from
    // the extended rail back to the bar, so shrinking is covered as well as growing. minNavWidth
    // is read only for the rail modes.
    const struct {
        int width;
        NavigationMode mode;
        Qt::ToolButtonStyle style;
        int minNavWidth;
    } rows[] = {
        {699, NavigationMode::BottomBar, Qt::ToolButtonTextUnderIcon, 0},
        {700, NavigationMode::Rail, Qt::ToolButtonTextUnderIcon, 76},
        {899, NavigationMode::Rail, Qt::ToolButtonTextUnderIcon, 76},
        {900, NavigationMode::ExtendedRail, Qt::ToolButtonTextBesideIcon, 200},
        {699, NavigationMode::BottomBar, Qt::ToolButtonTextUnderIcon, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        resizeTo(row.width);
        EXPECT_EQ(shell().mode(), row.mode);
        EXPECT_EQ(nav().button(1)->toolButtonStyle(), row.style);
        QWidget* page = shell().page(shell().currentTab());
        const QRect navBox = nav().geometry();
        // The page may sit deeper in the widget tree, so its origin is mapped into the shell
        // before it is compared with the navigation's geometry. That takes the navigation to be a
        // direct child of the shell.
        const QRect pageBox(page->mapTo(&shell(), QPoint(0, 0)), page->size());
        if (row.mode == NavigationMode::BottomBar) {
            // Across the whole width, under the page.
            EXPECT_EQ(navBox.width(), shell().width());
            // QRect::bottom() is top + height - 1, so a bar that starts right below the page has a
            // top of bottom() + 1 and passes.
            EXPECT_GE(navBox.top(), pageBox.bottom());
        } else {
            // A column at the leading edge, the page beside it.
            EXPECT_GE(navBox.width(), row.minNavWidth);
            EXPECT_EQ(navBox.left(), 0);
            EXPECT_GE(pageBox.left(), navBox.right());
            EXPECT_EQ(navBox.height(), shell().height());
        }
    }
}

TEST_F(ShellFixture, RightToLeftLanguagesPutTheRailOnTheRight) {
    makeFrame({QStringLiteral("ar-EG")});
    // 800 lies between the thresholds of 700 and 900, which gives the plain rail.
    showThroughSplash(800, 720);
    EXPECT_EQ(frame->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(shell().mode(), NavigationMode::Rail);
    // QRect::right() is left + width - 1: in a shell 800 wide, a rail flush with the right edge
    // ends at 799.
    EXPECT_EQ(nav().geometry().right(), shell().width() - 1);
}

TEST_F(ShellFixture, AdaptivePageWidthLimitsThePageOnlyFromTabletWidth) {
    QWidget window;
    auto* page = new QWidget;
    auto* holder = new ui::AdaptivePageWidth(page, 480, &window);
    window.show();
    // From 700 on the page keeps 480 and is centred: (700 - 480) / 2 = 110 and (1000 - 480) / 2 =
    // 260. Below that it fills the holder, and the last row shows that the limit is lifted again
    // on shrinking.
    const struct {
        int width;
        QRect expected;
    } rows[] = {{699, QRect(0, 0, 699, 600)},
                {700, QRect(110, 0, 480, 600)},
                {1000, QRect(260, 0, 480, 600)},
                {400, QRect(0, 0, 400, 600)}};
    for (const auto& row : rows) {
        // No layout manages the holder, so it is sized by hand. The window gets the same width, so
        // isTablet() meets the row's width whichever of the two it reads.
        window.resize(row.width, 600);
        holder->setGeometry(0, 0, row.width, 600);
        EXPECT_EQ(ui::isTablet(*holder), row.width >= 700) << row.width;
        EXPECT_EQ(page->geometry(), row.expected) << row.width;
    }
}

// ---- Tabs ------------------------------------------------------------------------------

TEST_F(ShellFixture, RootTabAndTheDestinationsFollowEachOtherAndPagesStayAlive) {
    makeFrame();
    showThroughSplash();
    ASSERT_EQ(made.size(), 4u);
    // A QPointer turns null when its widget is destroyed, so the comparison at the end tells a
    // surviving page from one that was made anew.
    std::vector<QPointer<QWidget>> pages;
    for (int tab = 0; tab < 4; ++tab)
        pages.emplace_back(shell().page(tab));

    // The user chooses: rootTab and the page follow.
    nav().button(2)->click();
    EXPECT_EQ(frame->rootTab().value(), 2);
    EXPECT_EQ(shell().currentTab(), 2);
    // A screen sets rootTab: the shell and the destinations follow.
    frame->rootTab().set(1);
    EXPECT_EQ(shell().currentTab(), 1);
    EXPECT_TRUE(nav().button(1)->isChecked());
    EXPECT_FALSE(nav().button(2)->isChecked());
    // Out of range changes nothing.
    frame->rootTab().set(4);
    frame->rootTab().set(-1);
    EXPECT_EQ(shell().currentTab(), 1);

    // Pages were made once and all of them survive the switching.
    EXPECT_EQ(made.size(), 4u);
    for (int tab = 0; tab < 4; ++tab) {
        EXPECT_EQ(pages[std::size_t(tab)].data(), shell().page(tab));
        EXPECT_EQ(made[std::size_t(tab)].tab, tab);
    }
}

TEST_F(ShellFixture, DestinationsAreReachedWithTabAndChosenWithSpaceOrEnter) {
    makeFrame();
    showThroughSplash();
    // Qt reports a focus widget only while one of the application's windows is active; otherwise
    // focusWidget() is null and the key clicks below have no target.
    QApplication::setActiveWindow(frame.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    nav().button(0)->setFocus(Qt::TabFocusReason);

    // Every destination lies on the Tab chain, with its label as accessible name.
    QSet<QWidget*> reached;
    // More steps than the four destinations need, since the page may have focusable widgets of its
    // own in the chain. The set makes a second visit harmless.
    for (int step = 0; step < 12; ++step) {
        // Recorded before the key press, so the starting button counts as reached too.
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const char* keys[] = {"navVpn", "navNodes", "navTest", "navSettings"};
    for (int tab = 0; tab < 4; ++tab) {
        EXPECT_TRUE(reached.contains(nav().button(tab))) << tab;
        EXPECT_EQ(nav().button(tab)->accessibleName(), l10n::text(keys[tab]));
    }

    // Key_Return is the main Enter key and Key_Enter the one on the keypad. No row picks the tab
    // chosen by the row before it, so a key without effect cannot pass unnoticed there.
    const struct {
        int tab;
        Qt::Key key;
    } presses[] = {{2, Qt::Key_Space}, {3, Qt::Key_Return}, {1, Qt::Key_Enter}};
    for (const auto& press : presses) {
        nav().button(press.tab)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(nav().button(press.tab), press.key);
        EXPECT_EQ(frame->rootTab().value(), press.tab) << press.key;
        EXPECT_EQ(shell().currentTab(), press.tab);
    }
}

// ---- Language --------------------------------------------------------------------------

TEST_F(ShellFixture, LanguageFromTheOverrideElseTheSystem) {
    // The first supported system language wins: de-DE is passed over for ru, and with neither de
    // nor fr supported the result is en. "in" is the old code for Indonesian and must come out as
    // id. A chosen language beats the system list.
    const struct {
        QStringList system;
        std::optional<QString> chosen;
        QString language;
        Qt::LayoutDirection direction;
    } rows[] = {
        {{"de-DE", "ru-RU"}, std::nullopt, "ru", Qt::LeftToRight},
        {{"de-DE", "fr-FR"}, std::nullopt, "en", Qt::LeftToRight},
        {{"in-ID"}, std::nullopt, "id", Qt::LeftToRight},
        {{"fa-IR"}, std::nullopt, "fa", Qt::RightToLeft},
        {{"ru-RU"}, QStringLiteral("th"), "th", Qt::LeftToRight},
        {{"en-US"}, QStringLiteral("ar"), "ar", Qt::RightToLeft},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language.toStdString());
        settings.setLocaleOverride(row.chosen);
        made.clear();
        makeFrame(row.system);
        // Language, direction and title are settled on construction, before the splash has run;
        // the pages receive the language later, when the shell is built.
        EXPECT_EQ(frame->language(), row.language);
        EXPECT_EQ(frame->layoutDirection(), row.direction);
        EXPECT_EQ(frame->windowTitle(), QStringLiteral("Velk VPN"));
        showThroughSplash();
        ASSERT_EQ(made.size(), 4u);
        EXPECT_EQ(made.front().language, row.language);
        // The next row begins by changing the override; with the frame gone, nothing is left to
        // rebuild itself before makeFrame() runs.
        frame.reset();
    }
}

TEST_F(ShellFixture, ChangingTheLanguageRebuildsTheFrameInItAndKeepsTheTab) {
    makeFrame();
    showThroughSplash();
    frame->rootTab().set(3);
    const struct {
        QString chosen;
        QString navNodes;
        Qt::LayoutDirection direction;
    } rows[] = {
        {"ru", QStringLiteral("Серверы"), Qt::LeftToRight},
        {"ar", QStringLiteral("الخوادم"), Qt::RightToLeft},
        {"th", QStringLiteral("เซิร์ฟเวอร์"), Qt::LeftToRight},
        {"en", QStringLiteral("Nodes"), Qt::LeftToRight},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        // Turns null once the old shell is destroyed, which may happen as late as settle().
        QPointer<ui::RootShell> before = frame->shell();
        made.clear();
        settings.setLocaleOverride(row.chosen);
        settle();
        EXPECT_TRUE(before.isNull()) << "the old shell is gone";
        ASSERT_NE(frame->shell(), nullptr);
        EXPECT_EQ(frame->language(), row.chosen);
        EXPECT_EQ(frame->layoutDirection(), row.direction);
        EXPECT_EQ(nav().button(1)->text(), row.navNodes);
        EXPECT_EQ(shell().currentTab(), 3);
        EXPECT_TRUE(nav().button(3)->isChecked());
        ASSERT_EQ(made.size(), 4u);
        EXPECT_EQ(made.front().language, row.chosen);
    }

    // Any other setting leaves the frame as it is.
    QPointer<ui::RootShell> current = frame->shell();
    made.clear();
    settings.setAutoConnect(true);
    settings.setAdBlock(true);
    settle();
    EXPECT_EQ(frame->shell(), current.data());
    EXPECT_TRUE(made.empty());
}

// ---- The start step --------------------------------------------------------------------

TEST(ShellStart, ConnectsOnlyWhenAutoConnectIsOnAndTheTunnelIsDown) {
    // dials is true exactly where the tunnel is down and autoConnect or thisRun is set. With the
    // tunnel up, the state must reach connected without a start call.
    const struct {
        const char* name;
        bool tunnelUp;
        bool autoConnect;
        bool thisRun;
        bool dials;
        VpnState state;
    } rows[] = {
        {"up at launch, auto-connect on", true, true, false, false, VpnState::connected},
        {"up at launch, --connect for this run", true, false, true, false, VpnState::connected},
        {"down, auto-connect on", false, true, false, true, VpnState::connecting},
        {"down, auto-connect off", false, false, false, false, VpnState::disconnected},
        {"down, --connect for this run", false, false, true, true, VpnState::connecting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShellWorld world;
        world.serviceSays(row.tunnelUp ? "connected" : "disconnected");
        world.settings.setAutoConnect(row.autoConnect);
        world.makeFrame({QStringLiteral("en-US")}, std::nullopt, row.thisRun);
        world.frame->show();
        world.scheduler.advance(ui::SplashScreen::kDuration - 1);
        EXPECT_EQ(world.channel.count(QStringLiteral("status")), 0) << "nothing before the shell";
        world.scheduler.advance(1 + 600);
        // The fake service goes on answering "disconnected" after the dial, so only the presence
        // of a start call is checked here; settingConnects gives the exact count. For the same
        // reason the state stays at connecting.
        EXPECT_EQ(world.channel.count(QStringLiteral("start")) > 0, row.dials);
        EXPECT_EQ(world.settingConnects, row.dials ? 1 : 0);
        EXPECT_EQ(world.userConnects, 0);
        EXPECT_EQ(world.vpn->state(), row.state);

        // A later language change builds a new shell but runs no second start step.
        world.settings.setLocaleOverride(QStringLiteral("ms"));
        ShellWorld::settle();
        world.scheduler.advance(5'000);
        EXPECT_EQ(world.settingConnects, row.dials ? 1 : 0);
    }
}

// The start step outlives the frame and the controller when both go while it waits.
TEST(ShellStart, EndsQuietlyWhenTheFrameAndControllerGoMidFlight) {
    ShellWorld world;
    world.settings.setAutoConnect(true);
    world.channel.hold(QStringLiteral("status"));
    world.makeFrame();
    world.showThroughSplash();
    // Makes sure the start step really is suspended on its status call before the objects around
    // it go.
    ASSERT_EQ(world.channel.waiting(QStringLiteral("status")), 1);
    world.frame.reset();
    world.vpn->dispose();
    world.vpn.reset();
    // unhold() lets later status calls through, while release() answers the one already waiting.
    // With auto-connect on, "disconnected" is the answer that would lead to a dial if the step
    // carried on.
    world.channel.unhold(QStringLiteral("status"));
    world.channel.release(QStringLiteral("status"),
                          FakeTunnelChannel::success(channel::Value("disconnected")));
    world.scheduler.advance(60'000);
    EXPECT_EQ(world.channel.count(QStringLiteral("start")), 0);
}

TEST_F(ShellFixture, StartStepRestoresTheConnectIntentFirst) {
    // Has to be set before build(), so that the world is put together with the intent already
    // stored.
    storedIntent = true;
    build();
    makeFrame();
    showThroughSplash();
    // The engine starts once asked to: from the start on, the service reads connecting.
    for (int i = 0; i < 50 && channel.count(QStringLiteral("start")) == 0; ++i)
        scheduler.advance(100);
    // The loop above gives up after 50 × 100 ms = 5 s, so a missing dial ends in the failed count
    // below and not in a hang.
    serviceSays("connecting");
    scheduler.advance(5'000);
    // The restored intent dialled; auto-connect (off) added nothing.
    EXPECT_EQ(channel.count(QStringLiteral("start")), 1);
    EXPECT_EQ(settingConnects, 0);
}

} // namespace
} // namespace velk::test_support
