#pragma once

#include <QJsonObject>
#include <QString>

namespace velk::ui {

// The deployment key that maps a language code to the project's messenger channel.
inline constexpr QLatin1String kMessengerChannelLinks("messenger_channel_links");

// The channel address for `language` (a canonical catalogue code) from the deployment file:
// the language's own link when it has one, else the English one; empty when neither exists.
QString messengerChannelUrl(const QJsonObject& deployment, const QString& language);

} // namespace velk::ui
