/*
 * Drives the server list screen through configuration documents, clicks, keys and virtual time,
 * and checks the rows, the controller's choice and the TCP connects made. A test usually scripts
 * connect replies and applies a document first, then opens the screen, because opening starts a
 * measuring pass as soon as the scheduler runs. Tests that need a tunnel already up build the
 * controller and connect before opening. The controller, the scripted network and the clock all
 * belong to the fixture, so one advance of the scheduler moves dialling and measuring together.
 */
#include "l10n/app_localizations.h"
#include "nodes_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

namespace velk::test_support {
namespace {

// Region group EU West: "ft-1" without a ping of its own stands at its placeholder 100,
// below its partner's 120.
const QString kGroupedDocument = QString::fromUtf8(R"({
    "servers": [
        {"id": "ft-1", "region_group": "EU West", "city": "Frankfurt", "flag": "🇩🇪"},
        {"id": "hk-1", "city": "Hong Kong", "flag": "🇭🇰", "ping": 40},
        {"id": "ams-1", "region_group": "EU West", "city": "Amsterdam", "flag": "🇳🇱",
         "ping": 120}],
    "entry_ips": {"ft-1": ["45.1.0.1"], "hk-1": ["45.2.0.1"], "ams-1": ["45.3.0.1"]}})");

// Cities of the built-in table, one with its own translations, a district and a group.
const QString kScreenshotDocument = QString::fromUtf8(R"json({
    "servers": [
        {"id": "fra-1", "city": "Frankfurt (Main)", "flag": "🇩🇪", "ping": 38},
        {"id": "sg-1", "city": "Singapore", "flag": "🇸🇬", "ping": 180},
        {"id": "msk-1", "city": "Moscow", "flag": "🇷🇺", "ping": 55},
        {"id": "ist-1", "city": "Istanbul", "flag": "🇹🇷", "ping": 61},
        {"id": "lon-1", "city": "London", "flag": "🇬🇧", "ping": 44},
        {"id": "tyo-1", "city": "Tokyo", "flag": "🇯🇵", "ping": 240},
        {"id": "nyc-1", "city": "New York", "flag": "🇺🇸", "ping": 110},
        {"id": "bkk-1", "city": "Bangkok", "flag": "🇹🇭", "ping": 150,
         "city_i18n": {"th": "กรุงเทพมหานคร", "ru": "Бангкок", "hi": "बैंकॉक",
                       "ar": "بانكوك", "fa": "بانکوک"}},
        {"id": "ams-1", "region_group": "EU West", "city": "Amsterdam", "flag": "🇳🇱",
         "ping": 42},
        {"id": "par-1", "region_group": "EU West", "city": "Paris", "flag": "🇫🇷", "ping": 47}],
    "entry_ips": {"sg-1": ["45.9.0.1"]}})json");

// --- The list ---

TEST_F(NodesFixture, PlaceholdersStandInWhileTheConfigurationHasNoServers) {
    // No document is applied, so the screen falls back to its own three rows. They keep a fixed
    // order, 250, 70 and 100 ms, and are not sorted by latency.
    open();
    EXPECT_EQ(rowNames(), (QStringList{"node_open_hk-1", "node_open_mr-1", "node_open_ft-1"}));
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 250ms");
    EXPECT_EQ(rowText("mr-1"), "Marseille · 70ms");
    EXPECT_EQ(rowText("ft-1"), "Frankfurt · 100ms");
    EXPECT_EQ(row("hk-1")->flag(), "🇭🇰");
    EXPECT_EQ(autoRow()->text(), "Auto (Best)");
    EXPECT_EQ(screen->findChild<QLabel*>("nodes_title")->text(), "Nodes");
}

TEST_F(NodesFixture, RegionGroupsFoldIntoOneRow) {
    apply(kGroupedDocument);
    open();
    // The group takes the place of its first member, ft-1, and so comes before hk-1 even though
    // ams-1 follows it in the document. Its id is the group name in lower case with a dash for the
    // space.
    EXPECT_EQ(rowNames(), (QStringList{"node_open_grp:eu-west", "node_open_hk-1"}));
    EXPECT_EQ(rowText("grp:eu-west"), "EU West · 100ms");
    EXPECT_EQ(row("grp:eu-west")->flag(), "🇩🇪");
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 40ms");
}

TEST_F(NodesFixture, CitiesReadInTheAppsLanguage) {
    // Kept alive to the end of the test, since l10n::text below takes no language argument.
    l10n::AppLocalizations russian(QStringLiteral("ru"));
    // One server for each way a name is found: a built-in translation that keeps the district in
    // brackets, a translation carried by the document, a city with neither that stays as written,
    // and a group whose name is shown unchanged.
    apply(QString::fromUtf8(R"json({"servers": [
        {"id": "f-1", "city": "Frankfurt (Main)", "ping": 30},
        {"id": "b-1", "city": "Bangkok", "city_i18n": {"ru": "Бангкок"}, "ping": 90},
        {"id": "r-1", "city": "Reykjavik", "ping": 60},
        {"id": "e-1", "region_group": "EU West", "city": "Paris", "ping": 50}]})json"));
    open(QStringLiteral("ru"));
    EXPECT_EQ(rowText("f-1"), "Франкфурт (Main) · 30ms");
    EXPECT_EQ(rowText("b-1"), "Бангкок · 90ms");
    EXPECT_EQ(rowText("r-1"), "Reykjavik · 60ms");
    EXPECT_EQ(rowText("grp:eu-west"), "EU West · 50ms");
    const QString title = screen->findChild<QLabel*>("nodes_title")->text();
    EXPECT_EQ(title, l10n::text("navNodes"));
    // Guards against both sides of the check above falling back to the English word and still
    // agreeing.
    EXPECT_NE(title, "Nodes");
}

TEST_F(NodesFixture, ANewServerListShowsOnTheNextRebuild) {
    open();
    ASSERT_EQ(rowNames().size(), 3);
    apply(kGroupedDocument);
    // Auto is already the choice here, so the call is made just for its notification.
    vpn->selectAuto(); // any notification of the controller rebuilds
    EXPECT_EQ(rowNames(), (QStringList{"node_open_grp:eu-west", "node_open_hk-1"}));
    EXPECT_EQ(row("hk-1")->text(), "Hong Kong · 40ms");
}

// --- Choosing ---

TEST_F(NodesFixture, ChoosingAGroupAndAutoWhileDisconnected) {
    apply(kGroupedDocument);
    open();
    EXPECT_TRUE(autoRow()->chosen());

    row("grp:eu-west")->click();
    ASSERT_TRUE(vpn->node().has_value());
    EXPECT_EQ(vpn->node()->id, "grp:eu-west");
    EXPECT_EQ(vpn->node()->ping, 100);
    // Rows are looked up again after each click, because the choice rebuilds the list and a
    // pointer taken earlier may be a hidden leftover.
    EXPECT_TRUE(row("grp:eu-west")->chosen());
    EXPECT_FALSE(row("hk-1")->chosen());
    EXPECT_FALSE(autoRow()->chosen());

    autoRow()->click();
    EXPECT_FALSE(vpn->node().has_value());
    EXPECT_TRUE(autoRow()->chosen());
    EXPECT_FALSE(row("grp:eu-west")->chosen());
    // Gives a delayed dial time to show itself before the count is checked.
    scheduler.advance(5'000);
    EXPECT_EQ(startCalls(), 0) << "choosing while down dials nothing";
}

TEST_F(NodesFixture, ChoosingWhileConnectedRedials) {
    apply(kGroupedDocument);
    // Connecting needs a controller before the screen exists; open() then keeps this one instead
    // of building another.
    build();
    connectByTap();
    open();

    row("grp:eu-west")->click();
    scheduler.advance(10'000);
    EXPECT_EQ(links.asked.back(), "grp:eu-west");
    // One start from the first tap and one from the redial. The stop count is only bounded from
    // below, so the test does not depend on how often the old tunnel is told to stop.
    EXPECT_EQ(startCalls(), 2);
    EXPECT_GE(stopCalls(), 1);
    EXPECT_TRUE(row("grp:eu-west")->chosen());

    autoRow()->click();
    scheduler.advance(10'000);
    EXPECT_EQ(links.asked.back(), "auto");
    EXPECT_EQ(startCalls(), 3);
    EXPECT_TRUE(autoRow()->chosen());
    EXPECT_EQ(vpn->state(), VpnState::connected);
}

// --- Measuring ---

struct PingCase {
    const char* id;
    QList<FakeNetwork::TcpReply> replies; // per attempt, the last repeating
    // Just the latency part of the row; the check puts the city in front.
    QString shown;
};

TEST_F(NodesFixture, MeasuredLatencyReplacesTheConfiguredOneOnlyWhenPlausible) {
    using R = FakeNetwork::TcpReply;
    const auto failed = NetError::Kind::ConnectFailed;
    // Every server is configured with 100 ms, so a row reading 100ms means that no measurement was
    // accepted. A figure counts only above 4 ms, and of two good attempts the smaller wins: 60
    // then 45 shows 45.
    const QList<PingCase> cases{
        {"quick", {R{3, {}}}, "100ms"},                  // a local proxy answering
        {"edge", {R{4, {}}}, "100ms"},                   // still not above 4
        {"five", {R{5, {}}}, "5ms"},                     //
        {"slow", {R{40, {}}}, "40ms"},                   //
        {"better", {R{60, {}}, R{45, {}}}, "45ms"},      // the smaller of two
        {"worse", {R{45, {}}, R{60, {}}}, "45ms"},       //
        {"half", {R{0, failed}, R{30, {}}}, "30ms"},     // one attempt failed
        {"dead", {R{0, failed}}, "100ms"},               // both failed
        {"hung", {R{FakeNetwork::kNever, {}}}, "100ms"}, // both ran into the limit
        {"late", {R{FakeNetwork::kNever, {}}, R{70, {}}}, "70ms"},
    };
    QStringList servers;
    QStringList entries;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        // The address follows the position in the table, so the case at index 8 is measured at
        // 45.0.0.9.
        const QString address = QStringLiteral("45.0.0.%1").arg(i + 1);
        servers << QStringLiteral(R"({"id": "%1", "city": "C", "ping": 100})").arg(cases[i].id);
        entries << QStringLiteral(R"("%1": ["%2"])").arg(cases[i].id, address);
        for (const R& reply : cases[i].replies)
            network.addTcpReply({address, 443}, reply);
    }
    apply(QStringLiteral(R"({"servers": [%1], "entry_ips": {%2}})")
              .arg(servers.join(','), entries.join(',')));
    open();
    // The scripted waits add up to about 12.4 s, of which the attempts that never answer take 12
    // s, so the whole pass fits well within this.
    scheduler.advance(120'000);
    for (const PingCase& c : cases)
        EXPECT_EQ(rowText(c.id), QStringLiteral("C · ") + c.shown) << c.id;

    // One address at a time, two attempts each, the second once the first ended; a hung
    // attempt ends at the 4 s limit.
    const auto& attempts = network.tcpAttempts();
    ASSERT_EQ(attempts.size(), 2 * cases.size());
    // The hung case has index 8 and each case before it made two attempts, so its own are 16 and
    // 17, and 18 is the first of the late case. Adding or moving a case above it shifts this
    // index.
    const qsizetype hung = 2 * 8;
    EXPECT_EQ(attempts[hung].target.host, "45.0.0.9");
    EXPECT_EQ(attempts[hung + 1].startedAt - attempts[hung].startedAt, 4'000);
    // Measured to the start of the next server's attempt, so this also shows that no pause lies
    // between two addresses.
    EXPECT_EQ(attempts[hung + 2].startedAt - attempts[hung + 1].startedAt, 4'000);
}

TEST_F(NodesFixture, EachEntryIsMeasuredAtItsFirstAddress) {
    apply(QString::fromUtf8(R"({"servers": [
        {"id": "g-1", "region_group": "Asia"}, {"id": "g-2", "region_group": "Asia"},
        {"id": "solo"}, {"id": "ft-1"}, {"id": "ghost"}],
        "entry_ips": {"g-1": ["45.1.0.1", "45.1.0.2"], "g-2": ["45.2.0.1"],
                      "solo": ["45.3.0.1", "45.3.0.9"]}})"));
    // The other addresses in the document are left without a reply because none of them may be
    // tried: the second ones of each entry and the one of g-2.
    for (const char* address : {"45.1.0.1", "45.3.0.1", "65.109.20.57"})
        connectAnswers(QString::fromLatin1(address), 20);
    open();

    struct Case {
        const char* id;
        QStringList addresses;
    };
    // The list holds all addresses known for an entry, though only the first is connected to. A
    // group uses those of g-1 and never adds those of g-2; ft-1 is missing from entry_ips and so
    // falls back to the built-in ones.
    const QList<Case> cases{
        {"grp:asia", {"45.1.0.1", "45.1.0.2"}},     // the group's first member
        {"solo", {"45.3.0.1", "45.3.0.9"}},         // its own
        {"ft-1", {"65.109.20.57", "65.109.148.3"}}, // the built-in entry addresses
        {"ghost", {}},                              // nowhere: not measured
    };
    for (const Case& c : cases)
        EXPECT_EQ(screen->measureAddressesFor(c.id), c.addresses) << c.id;

    scheduler.advance(60'000);
    EXPECT_EQ(connectsTo(), (QStringList{"45.1.0.1", "45.1.0.1", "45.3.0.1", "45.3.0.1",
                                         "65.109.20.57", "65.109.20.57"}));
    EXPECT_EQ(network.tcpRefused(), 0);
    EXPECT_EQ(screen->measuredPing("grp:asia"), std::optional<Millis>(20));
    // An entry without an address has no figure at all, rather than a zero.
    EXPECT_FALSE(screen->measuredPing("ghost"));
}

TEST_F(NodesFixture, PlaceholdersAreMeasuredAtTheBuiltInAddresses) {
    for (const char* address : {"43.198.27.15", "51.250.33.19", "65.109.20.57"})
        connectAnswers(QString::fromLatin1(address), 33);
    open();
    scheduler.advance(60'000);
    // Two attempts per address, in the order of the rows.
    EXPECT_EQ(connectsTo(), (QStringList{"43.198.27.15", "43.198.27.15", "51.250.33.19",
                                         "51.250.33.19", "65.109.20.57", "65.109.20.57"}));
    EXPECT_EQ(rowText("mr-1"), "Marseille · 33ms");
}

TEST_F(NodesFixture, ATunnelComingUpStopsThePass) {
    apply(kGroupedDocument);
    // The long delay keeps the first attempt open while the tunnel comes up.
    connectAnswers("45.1.0.1", 2'000);
    connectAnswers("45.2.0.1", 20);
    open();
    // Runs what is due without moving the clock, so the first connect has started but cannot have
    // been answered.
    scheduler.runDue();
    ASSERT_EQ(connectsTo(), QStringList{"45.1.0.1"});

    connectByTap(); // connected while the group's first connect is under way
    scheduler.advance(30'000);
    EXPECT_EQ(connectsTo(), (QStringList{"45.1.0.1", "45.1.0.1"})) << "the pass went on";
    EXPECT_EQ(rowText("grp:eu-west"), "EU West · 100ms")
        << "a figure taken while the tunnel came up was kept";
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 40ms");
}

TEST_F(NodesFixture, NothingIsMeasuredWhileConnectedAndEveryDisconnectMeasuresAgain) {
    apply(kGroupedDocument);
    connectAnswers("45.1.0.1", 25);
    connectAnswers("45.2.0.1", 35);
    build();
    connectByTap();
    // The screen is opened with the tunnel already up, so the pass that opening normally starts
    // must not run.
    open();
    scheduler.advance(30'000);
    EXPECT_TRUE(connectsTo().isEmpty());
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 40ms");

    serviceSays("disconnected");
    vpn->toggle();
    scheduler.advance(30'000);
    ASSERT_EQ(vpn->state(), VpnState::disconnected);
    // Two addresses with two attempts each.
    EXPECT_EQ(connectsTo().size(), 4);
    EXPECT_EQ(rowText("grp:eu-west"), "EU West · 25ms");
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 35ms");

    // Up and down again: a second pass, whose later figures win.
    network.addTcpReply({"45.2.0.1", 443}, {.delay = 55, .error = std::nullopt});
    scheduler.advance(5'000);
    connectByTap();
    serviceSays("disconnected");
    vpn->toggle();
    scheduler.advance(30'000);
    ASSERT_EQ(vpn->state(), VpnState::disconnected);
    // The count runs on from the first pass: 4 and another 4.
    EXPECT_EQ(connectsTo().size(), 8);
    // 55 replaces the lower 35, because the smaller figure wins only between the attempts of one
    // pass, not between passes.
    EXPECT_EQ(rowText("hk-1"), "Hong Kong · 55ms");
}

TEST_F(NodesFixture, DestroyedWhileMeasuring) {
    apply(kGroupedDocument);
    connectAnswers("45.1.0.1", FakeNetwork::kNever);
    connectAnswers("45.2.0.1", 20);
    open();
    // One second is short of the 4 s limit, so the first attempt is still open when the screen is
    // destroyed.
    scheduler.advance(1'000);
    ASSERT_EQ(connectsTo().size(), 1);
    screen.reset();
    // Runs well past the limit, where a surviving pass would make its second attempt or go on to
    // 45.2.0.1.
    scheduler.advance(60'000);
    EXPECT_EQ(connectsTo().size(), 1) << "the pass outlived its screen";
    // The controller notifies on with the screen gone.
    vpn->selectAuto();
}

// --- Keyboard and assistive technology ---

TEST_F(NodesFixture, RowsAreReachedWithTabAndChosenWithEnterOrSpace) {
    open();
    screen->resize(400, 720);
    screen->show();
    // Qt reports keyboard focus only for widgets in the active window, so without this the focus
    // checks would fail.
    QApplication::setActiveWindow(screen.get());
    autoRow()->setFocus();
    ASSERT_TRUE(autoRow()->hasFocus());

    // Sends the key to whichever widget holds the focus at that moment, since choosing a row
    // rebuilds the list and replaces the tiles.
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
    };
    press(Qt::Key_Tab);
    EXPECT_TRUE(row("hk-1")->hasFocus());
    press(Qt::Key_Return);
    ASSERT_TRUE(vpn->node());
    EXPECT_EQ(vpn->node()->id, "hk-1");

    // Reaching mr-1 from here also shows that the focus stayed at hk-1 through the rebuild caused
    // by the choice.
    press(Qt::Key_Tab);
    EXPECT_TRUE(row("mr-1")->hasFocus());
    press(Qt::Key_Space);
    ASSERT_TRUE(vpn->node());
    EXPECT_EQ(vpn->node()->id, "mr-1");

    press(Qt::Key_Tab);
    // Key_Enter is the key on the number pad, a different code from Key_Return above.
    press(Qt::Key_Enter);
    EXPECT_EQ(vpn->node()->id, "ft-1");

    // Three steps back from ft-1: mr-1, hk-1, then the Auto row.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(autoRow()->hasFocus());
    press(Qt::Key_Space);
    EXPECT_FALSE(vpn->node());
    EXPECT_TRUE(autoRow()->hasFocus()) << "rebuilding kept the focus";
}

TEST_F(NodesFixture, TabbingScrollsTheFocusedRowIntoView) {
    apply(kScreenshotDocument);
    open();
    // Too low for all ten rows, so the last one starts outside the visible part.
    screen->resize(400, 300);
    screen->show();
    QApplication::setActiveWindow(screen.get());
    autoRow()->setFocus();
    const QWidget* viewport = screen->findChild<QScrollArea*>("nodes_list")->viewport();
    // A row counts as in view only when it lies wholly inside the viewport; one cut off at the
    // edge does not.
    const auto inView = [viewport](const QWidget* w) {
        const QRect where(w->mapTo(viewport, QPoint(0, 0)), w->size());
        return viewport->rect().contains(where);
    };
    // Without this the test could pass with no scrolling at all.
    ASSERT_FALSE(inView(row("grp:eu-west")));
    // Eight single cities follow the Auto row, and Amsterdam and Paris fold into one group after
    // them, so the ninth Tab lands on the group.
    for (int i = 0; i < 9; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(row("grp:eu-west")->hasFocus());
    EXPECT_TRUE(inView(row("grp:eu-west")));
    EXPECT_FALSE(inView(autoRow()));
}

TEST_F(NodesFixture, RowsAreNamedAndTheirChoiceAnnounced) {
    apply(kGroupedDocument);
    open();
    row("hk-1")->click();
    // The tiles are fetched after the click, so these are the rebuilt ones that carry the new
    // choice.
    for (ui::NodeTile* tile : {autoRow(), row("grp:eu-west"), row("hk-1")}) {
        EXPECT_EQ(tile->accessibleName(), tile->text());
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(tile);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->text(QAccessible::Name), tile->text());
        EXPECT_EQ(bool(face->state().checked), tile == row("hk-1"))
            << tile->objectName().toStdString();
        // Masked because a focus policy may hold further bits, such as focus by click.
        EXPECT_EQ(tile->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    }
}

// --- Screenshots for review, every language, narrow and wide ---

TEST_F(NodesFixture, Screenshots) {
    apply(kScreenshotDocument);
    // Differs from the configured 180 ms, so the suffix checked below can only come from a
    // measurement.
    connectAnswers("45.9.0.1", 163);
    build();
    // Made while disconnected, so it selects without dialling and the measuring pass can run. The
    // choice lives in the controller and therefore carries over to the screen of each language.
    vpn->switchNode(ServerNode{"sg-1", "🇸🇬", "Singapore", {}, 180});
    const QString folder = QStringLiteral(VELK_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    for (std::string_view code : l10n::kLanguages) {
        const QString language = QString::fromLatin1(code.data(), qsizetype(code.size()));
        // Made before the screen of the same language is opened, and one per round so that each
        // language starts with its own.
        l10n::AppLocalizations catalogue(language);
        open(language);
        // Lets the pass of the newly opened screen finish, as each language gets a new screen that
        // measures afresh.
        scheduler.advance(10'000);
        EXPECT_EQ(screen->layoutDirection(), l10n::layoutDirectionFor(language));
        // Only the ending is compared, because the city name changes with the language.
        EXPECT_TRUE(row("sg-1")->text().endsWith(QStringLiteral(" · 163ms"))) << code;
        EXPECT_TRUE(row("sg-1")->chosen());
        // One width on each side of the 700 that picks the file name: 400 is saved as narrow, 1000
        // as wide.
        for (const QSize size : {QSize(400, 720), QSize(1000, 720)}) {
            screen->resize(size);
            screen->show();
            // Lets the pending show and layout events run, so the grab has the new geometry.
            QApplication::processEvents();
            const QPixmap shot = screen->grab();
            // A pixmap's size is in device pixels, so this also requires a scale factor of 1.
            ASSERT_EQ(shot.size(), size);
            const QString file = QStringLiteral("%1/nodes_%2_%3.png")
                                     .arg(folder, language)
                                     .arg(size.width() < 700 ? "narrow" : "wide");
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
        }
    }
}

} // namespace
} // namespace velk::test_support
