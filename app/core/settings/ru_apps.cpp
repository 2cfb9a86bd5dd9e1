/*
 * Reads the regional app catalogue and the bypass domains out of the deployment's JSON. Nothing is
 * cached here: each call parses the data again, and the flat list of package ids is derived from
 * the catalogue, so both follow the same filtering.
 */
#include "core/settings/ru_apps.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velk {

QList<RuAppCategory> ruAppCatalogue(const Deployment& deployment) {
    QList<RuAppCategory> out;
    // A missing key or a value of another type converts to an empty array, so the result is then
    // an empty list, not an error.
    for (const QJsonValue& c :
         deployment.json().value(QStringLiteral("ru_app_catalogue")).toArray()) {
        const QJsonObject category = c.toObject();
        RuAppCategory entry{category.value(QStringLiteral("category")).toString(), {}};
        for (const QJsonValue& a : category.value(QStringLiteral("apps")).toArray()) {
            const QJsonObject app = a.toObject();
            const QString id = app.value(QStringLiteral("package")).toString();
            // An app without a package id is dropped, while a missing name is kept as empty. The
            // category itself is added even when no app is left in it.
            if (!id.isEmpty())
                entry.apps.append({id, app.value(QStringLiteral("name")).toString()});
        }
        out.append(entry);
    }
    return out;
}

QStringList ruAppPackageIds(const Deployment& deployment) {
    QStringList ids;
    for (const RuAppCategory& category : ruAppCatalogue(deployment))
        for (const RuApp& app : category.apps)
            ids << app.packageId;
    // The same package may be listed under several categories, hence the removal of duplicates.
    ids.sort();
    ids.removeDuplicates();
    return ids;
}

QStringList ruBypassDomains(const Deployment& deployment) {
    QStringList domains;
    for (const QString& d : deployment.stringList(QStringLiteral("ru_bypass_domains")))
        if (!d.isEmpty())
            domains << d;
    return domains;
}

} // namespace velk
