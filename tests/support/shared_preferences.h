#pragma once

#include "core/platform/preferences_store.h"

namespace velk::test_support {

// Forwards to a store that outlives one app run, so a second AppContext sees the first
// one's writes (an AppContext owns its preferences).
class SharedPreferences final : public PreferencesStore {
public:
    explicit SharedPreferences(PreferencesStore& to)
        : m_to(to) {}
    std::optional<QString> getString(const QString& k) const override { return m_to.getString(k); }
    std::optional<qint64> getInt(const QString& k) const override { return m_to.getInt(k); }
    std::optional<bool> getBool(const QString& k) const override { return m_to.getBool(k); }
    std::optional<QStringList> getStringList(const QString& k) const override {
        return m_to.getStringList(k);
    }
    bool contains(const QString& k) const override { return m_to.contains(k); }
    QStringList keys() const override { return m_to.keys(); }
    bool setString(const QString& k, const QString& v) override { return m_to.setString(k, v); }
    bool setInt(const QString& k, qint64 v) override { return m_to.setInt(k, v); }
    bool setBool(const QString& k, bool v) override { return m_to.setBool(k, v); }
    bool setStringList(const QString& k, const QStringList& v) override {
        return m_to.setStringList(k, v);
    }
    bool remove(const QString& k) override { return m_to.remove(k); }

private:
    PreferencesStore& m_to;
};

} // namespace velk::test_support
