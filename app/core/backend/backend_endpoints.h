#pragma once

#include <QString>
#include <QStringList>

namespace velk {

class RemoteConfigService;

// What the backend clients take from the remote configuration: where to send, whether
// reports may go through the nodes, and the country a report is filed under. The
// configuration service answers these; tests give fixed values.
class BackendEndpoints {
public:
    virtual ~BackendEndpoints() = default;

    // The trusted HTTPS base of the API, e.g. "https://api.example" (no trailing "/").
    virtual QString primaryBase() const = 0;
    // Plain-HTTP mirror bases on the nodes ("http://a.b.c.d:8080"), in order.
    virtual QStringList mirrorBases() const = 0;
    // The "report_via_node" switch.
    virtual bool reportViaNode() const = 0;
    // The placed country, else the device's; empty when neither is known.
    virtual QString reportCountry() const = 0;
    // Hands the device id to the configuration as its install key (first one wins).
    virtual void adoptInstallKey(const QString& deviceId) = 0;
};

// Fixed values: for tests, and for wiring before a configuration exists.
class FixedBackendEndpoints final : public BackendEndpoints {
public:
    QString primary;
    QStringList mirrors;
    bool viaNode = false;
    QString country;
    QString installKey;

    QString primaryBase() const override { return primary; }
    QStringList mirrorBases() const override { return mirrors; }
    bool reportViaNode() const override { return viaNode; }
    QString reportCountry() const override { return country; }
    void adoptInstallKey(const QString& deviceId) override {
        if (installKey.isEmpty() && !deviceId.isEmpty())
            installKey = deviceId;
    }
};

// The live configuration: mirrors, switch and country as last applied.
class RemoteConfigEndpoints final : public BackendEndpoints {
public:
    RemoteConfigEndpoints(RemoteConfigService& config, QString primaryBase);

    QString primaryBase() const override { return m_primary; }
    QStringList mirrorBases() const override;
    bool reportViaNode() const override;
    QString reportCountry() const override;
    void adoptInstallKey(const QString& deviceId) override;

private:
    RemoteConfigService& m_config;
    QString m_primary;
};

} // namespace velk
