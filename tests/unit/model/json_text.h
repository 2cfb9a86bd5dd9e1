#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <gtest/gtest.h>

namespace velk::test {

// Any JSON text (scalars too) as a value; fails the test on a typo in the fixture.
inline QJsonValue jsonOf(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return doc.array().at(0);
}

} // namespace velk::test
