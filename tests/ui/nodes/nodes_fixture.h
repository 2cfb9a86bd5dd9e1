#pragma once

// The server list screen over the real controller (scripted plugin channel, see
// controller_fixture.h), a remote configuration fed through the fake network, and TCP
// connects scripted on the same fake network. Everything runs in virtual time.
#include "controller_fixture.h"
#include "core/net/fake_network.h"
#include "core/remote_config/remote_config.h"
#include "ui/nodes/node_tile.h"
#include "ui/nodes/nodes_screen.h"
#include "ui/screen_context.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace velk::test_support {

class NodesWorld : public ControllerWorld {
public:
    NodesWorld() {
        network.setHandler([this](const HttpRequest& request) {
            if (request.url.path() == QLatin1String("/v1/config"))
                return FakeNetwork::Reply::ok(configBody.toUtf8());
            return FakeNetwork::Reply::fails(NetError::Kind::ConnectFailed);
        });
    }
    ~NodesWorld() override { screen.reset(); }

    // The document the backend serves, applied at once.
    void apply(const QString& json) {
        configBody = json;
        bool fetched = false;
        recordInto(config.fetch(), fetched);
        scheduler.runDue();
        ASSERT_TRUE(fetched) << json.toStdString();
    }

    // A controller and, over it, the screen in `language`.
    void open(const QString& language = QStringLiteral("en")) {
        if (!vpn)
            build();
        screen.reset();
        context = std::make_unique<ui::ScreenContext>(ui::ScreenContext{
            .vpn = *vpn,
            .scheduler = scheduler,
            .remoteConfig = config,
            .network = network,
            .settings = nullptr,
            .language = language,
            .startConfigFetch = {},
            .openScreen = {},
            .openUrl = {},
        });
        screen = std::make_unique<ui::NodesScreen>(*context);
    }

    // The shown tile of that name (rows replaced by a new list linger hidden until the event
    // loop deletes them).
    ui::NodeTile* tile(const QString& objectName) const {
        for (auto* t : screen->findChildren<ui::NodeTile*>(objectName))
            if (!t->isHidden())
                return t;
        return nullptr;
    }
    ui::NodeTile* row(const QString& nodeId) const {
        return tile(QStringLiteral("node_open_") + nodeId);
    }
    ui::NodeTile* autoRow() const { return tile(QStringLiteral("node_auto")); }
    // The rows of the list in the order they are shown (hidden leftovers excluded).
    QStringList rowNames() const {
        QStringList names;
        for (auto* t : screen->findChildren<ui::NodeTile*>())
            if (!t->isHidden() && t->objectName().startsWith(QLatin1String("node_open_")))
                names << t->objectName();
        return names;
    }
    QString rowText(const QString& nodeId) const {
        auto* t = row(nodeId);
        return t ? t->text() : QStringLiteral("<no row>");
    }
    // The addresses connected to, in order (every attempt).
    QStringList connectsTo() const {
        QStringList hosts;
        for (const auto& attempt : network.tcpAttempts())
            hosts << attempt.target.host;
        return hosts;
    }
    void connectAnswers(const QString& address, Millis delay) {
        network.addTcpReply({address, 443}, {.delay = delay, .error = std::nullopt});
    }
    void connectFails(const QString& address, Millis after = 0) {
        network.addTcpReply({address, 443},
                            {.delay = after, .error = NetError::Kind::ConnectFailed});
    }

    static QCoro::Task<void> recordInto(QCoro::Task<bool> task, bool& out) {
        out = co_await std::move(task);
    }

    FakeNetwork network{scheduler};
    RemoteConfigService config{{
        .scheduler = scheduler,
        .network = &network,
        .preferences = nullptr,
        .protection = nullptr,
        .locale = &locale,
        .deployment = deployment,
        .package = package,
        .log = log,
    }};
    QString configBody = QStringLiteral("{}");
    std::unique_ptr<ui::ScreenContext> context;
    std::unique_ptr<ui::NodesScreen> screen;
};

class NodesFixture : public ::testing::Test, public NodesWorld {};

} // namespace velk::test_support
