#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace velk::test_support {

// Writes the built-in deployment (the file at `source`) into `folder` in its fail-closed
// test mode: nothing is mapped to loopback, so every connection the client tries is refused
// before it leaves the machine. Answers the file's path, or "" when it cannot be written.
inline QString failClosedDeployment(const QString& source, const QString& folder) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QJsonObject d = QJsonDocument::fromJson(in.readAll()).object();
    d.insert(QStringLiteral("test"), QJsonObject{{QStringLiteral("connect_map"), QJsonObject{}},
                                                 {QStringLiteral("name_table"), QJsonObject{}}});
    const QString path = folder + QStringLiteral("/deployment.json");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(d).toJson()) < 0)
        return {};
    return path;
}

} // namespace velk::test_support
