#pragma once

#include "core/deployment/deployment.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace velk {

// Regional data of the deployment: the catalogue of regional mobile apps by category
// (their package ids feed the mobile clients' per-app bypass) and the websites that
// bypass the tunnel in the regional context.
struct RuApp {
    QString packageId;
    QString name;
};

struct RuAppCategory {
    QString name;
    QList<RuApp> apps;
};

// kRuAppPackages: deployment key "ru_app_catalogue".
QList<RuAppCategory> ruAppCatalogue(const Deployment& deployment);
// Every package id of the catalogue, sorted, without duplicates.
QStringList ruAppPackageIds(const Deployment& deployment);
// The built-in regional bypass list in its order: deployment key "ru_bypass_domains".
QStringList ruBypassDomains(const Deployment& deployment);

} // namespace velk
