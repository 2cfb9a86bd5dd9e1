#pragma once

#include "channel/registrar_abi.h"
#include "core/async/completion.h"
#include "core/tunnel/tunnel_channel.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

namespace velk {

namespace plugin_host {
class PluginHost;
}

// The app's plugin host: the tunnel plugin library loaded and registered by the Qt-free
// host core, whose one call thread runs the calls in order. Each reply is handed back to
// the thread that made the channel (the UI thread) through a context object, and the
// awaiting coroutine resumes there. Without a plugin, every call answers PluginMissing.
class PluginChannel final : public TunnelChannel {
public:
    static constexpr const char* kLibraryBaseName = "velk_tunnel_windows_plugin";

    // "velk_tunnel_windows_plugin.dll" on Windows, ".so" elsewhere.
    static QString libraryFileName();
    // The library beside the program (QCoreApplication::applicationDirPath()).
    static std::unique_ptr<PluginChannel> openBesideProgram();
    // The library at an absolute path; a relative path is refused, so neither the current
    // folder nor a search path can supply it.
    static std::unique_ptr<PluginChannel> openLibrary(const QString& absolutePath);
    // A registration function of this process (tests).
    static std::unique_ptr<PluginChannel> fromFunction(VelkRegisterWithRegistrarFunction fn);

    // Lets the call in flight finish, answers every waiting caller NoReply, unloads.
    ~PluginChannel() override;
    PluginChannel(const PluginChannel&) = delete;
    PluginChannel& operator=(const PluginChannel&) = delete;

    bool loaded() const { return m_host != nullptr; }
    // Why nothing is loaded; empty when loaded.
    const QString& loadError() const { return m_loadError; }
    // Calls sent whose reply has not reached this thread yet.
    std::size_t pendingCalls() const { return m_pending.size(); }

    QCoro::Task<ChannelReply> invoke(QString method, channel::Value arguments = {}) override;

private:
    PluginChannel();
    Completion<ChannelReply> send(const QString& method, const channel::Value& arguments);
    void finish(std::uint64_t id, ChannelReply reply);

    // Declared before the host: the host's thread may post to it until the host is gone.
    QObject m_context;
    std::map<std::uint64_t, Completion<ChannelReply>> m_pending;
    std::uint64_t m_nextId = 1;
    QString m_loadError;
    std::unique_ptr<plugin_host::PluginHost> m_host;
};

} // namespace velk
