// TCP connect timing of the real network seam, against listeners on 127.0.0.1 in real time.
#include "core/async/qt_scheduler.h"
#include "core/deployment/deployment.h"
#include "core/net/qt_network.h"
#include "loopback_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace velk {
namespace {

using test_support::runToEnd;
using Kind = NetError::Kind;

// Fills in the required keys the test did not give, so that a test names just what it is about.
// Keys already in the object stay as they are. The placeholder host is under .invalid, which never
// resolves.
Deployment deploymentWith(QJsonObject json) {
    for (const QString& key : Deployment::requiredKeys())
        if (!json.contains(key))
            json.insert(key, QStringLiteral("https://unused.invalid"));
    auto d = Deployment::fromJson(QJsonDocument(json).toJson(), QStringLiteral("test"));
    if (!d)
        qFatal("deployment: %s", qPrintable(d.error()));
    return *d;
}

TEST(TcpConnectTime, ConnectsToALoopbackListenerAndReportsTheTime) {
    QtScheduler scheduler;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QtNetworkSeam net{scheduler, deploymentWith({})};
    const auto result = runToEnd(net.tcpConnectTime({"127.0.0.1", server.serverPort()}, 2000));
    ASSERT_TRUE(result) << result.error().toString().toStdString();
    // A loopback connect can be too quick to measure, so zero passes.
    EXPECT_GE(*result, 0);
    EXPECT_EQ(net.socketsOpened(), 1u);
}

TEST(TcpConnectTime, AClosedPortFailsAsAConnectFailure) {
    QtScheduler scheduler;
    quint16 port = 0;
    {
        // The listener closes at the end of this scope, which leaves a port number that was free a
        // moment ago and on which nothing should be listening.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QtNetworkSeam net{scheduler, deploymentWith({})};
    const auto result = runToEnd(net.tcpConnectTime({"127.0.0.1", port}, 2000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::ConnectFailed);
}

// In test mode the connect map applies, and an unmapped destination is refused before a
// socket exists.
TEST(TcpConnectTime, TestModeMapsAndFailsClosedBeforeASocket) {
    QtScheduler scheduler;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString mapped = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    QtNetworkSeam net{
        scheduler,
        deploymentWith(
            {{"test", QJsonObject{{"connect_map", QJsonObject{{"45.10.0.1:443", mapped}}}}}})};
    // The refused connect comes first so that the socket count can be checked at 0 here and at 1
    // after the mapped one.
    const auto refused = runToEnd(net.tcpConnectTime({"45.10.0.2", 443}, 2000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Refused);
    EXPECT_EQ(net.socketsOpened(), 0u);

    const auto result = runToEnd(net.tcpConnectTime({"45.10.0.1", 443}, 2000));
    ASSERT_TRUE(result) << result.error().toString().toStdString();
    EXPECT_EQ(net.socketsOpened(), 1u);
}

} // namespace
} // namespace velk
