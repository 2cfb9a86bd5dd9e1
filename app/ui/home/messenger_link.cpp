/*
 * Picks a link by language code from a JSON object; a missing key or a non-string value reads as
 * empty, so either one falls through to English.
 */
#include "ui/home/messenger_link.h"

namespace velk::ui {

QString messengerChannelUrl(const QJsonObject& deployment, const QString& language) {
    const QJsonObject links = deployment.value(kMessengerChannelLinks).toObject();
    const QString own = links.value(language).toString();
    if (!own.isEmpty())
        return own;
    return links.value(QLatin1String("en")).toString();
}

} // namespace velk::ui
