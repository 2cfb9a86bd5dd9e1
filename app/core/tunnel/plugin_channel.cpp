/*
 * Carries method calls to the plugin host and brings the answers back to the awaiting coroutines.
 * send() encodes a call, files its Completion in m_pending under a fresh id and gives the host a
 * callback. That callback runs on the call thread, where it only decodes the reply and posts it;
 * finish() then runs on the context's thread, takes the entry out and completes it. A failed load
 * still yields a channel, whose stored load error becomes the detail of each call's PluginMissing
 * answer.
 */
#include "core/tunnel/plugin_channel.h"

#include "core/tunnel/log_category.h"
#include "plugin_host/plugin_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <filesystem>

namespace velk {

namespace {

// A decoded reply as the bridge sees it.
ChannelReply replyOf(const plugin_host::CallResult& result) {
    using Kind = ChannelError::Kind;
    // Only Replied goes on to the decoder; the other statuses have no bytes to decode. Cancelled
    // shares the NoReply kind with a silent handler, so only the detail text tells the two apart.
    switch (result.status) {
    case plugin_host::CallStatus::NoHandler:
        return fail(
            ChannelError::of(Kind::NoHandler, QStringLiteral("no handler for the channel")));
    case plugin_host::CallStatus::NoReply:
        return fail(ChannelError::of(Kind::NoReply, QStringLiteral("the plugin did not reply")));
    case plugin_host::CallStatus::Cancelled:
        return fail(ChannelError::of(Kind::NoReply, QStringLiteral("the plugin host closed")));
    case plugin_host::CallStatus::Replied:
        break;
    }
    return decodeChannelReply(result.reply);
}

// On success the error text is left untouched, which keeps loadError() empty for a loaded channel.
std::unique_ptr<plugin_host::PluginHost>
adopt(Result<std::unique_ptr<plugin_host::PluginHost>>&& loaded, QString& error) {
    if (!loaded.ok()) {
        error = QString::fromStdString(loaded.error());
        return nullptr;
    }
    return std::move(loaded).value();
}

} // namespace

PluginChannel::PluginChannel() = default;

PluginChannel::~PluginChannel() {
    // Joins the call thread: after this, nothing posts to m_context any more.
    m_host.reset();
    // Replies still posted but not delivered are dropped with m_context; their callers
    // are answered here so that no coroutine stays suspended.
    auto pending = std::exchange(m_pending, {});
    // The map was emptied before this loop, so a caller that resumes and comes back into the
    // channel cannot change the container being walked.
    for (auto& [id, done] : pending)
        done.complete(fail(ChannelError::of(ChannelError::Kind::NoReply,
                                            QStringLiteral("the plugin host closed"))));
}

QString PluginChannel::libraryFileName() {
#ifdef Q_OS_WIN
    return QString::fromLatin1(kLibraryBaseName) + QStringLiteral(".dll");
#else
    return QString::fromLatin1(kLibraryBaseName) + QStringLiteral(".so");
#endif
}

std::unique_ptr<PluginChannel> PluginChannel::openBesideProgram() {
    const QString folder = QCoreApplication::applicationDirPath();
    return openLibrary(QDir(folder).absoluteFilePath(libraryFileName()));
}

std::unique_ptr<PluginChannel> PluginChannel::openLibrary(const QString& absolutePath) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<PluginChannel> channel(new PluginChannel());
    // A refused or missing path returns a channel without a host rather than null, so callers need
    // no separate check before invoke().
    if (!QFileInfo(absolutePath).isAbsolute()) {
        channel->m_loadError = QStringLiteral("refusing a relative plugin path: ") + absolutePath;
        return channel;
    }
    if (!QFileInfo::exists(absolutePath)) {
        channel->m_loadError = QStringLiteral("plugin library missing: ") + absolutePath;
        return channel;
    }
    // Passing UTF-16 keeps non-ASCII folder names intact, whatever the narrow encoding of the
    // system.
    channel->m_host =
        adopt(plugin_host::PluginHost::load(std::filesystem::path(absolutePath.toStdU16String())),
              channel->m_loadError);
    return channel;
}

std::unique_ptr<PluginChannel> PluginChannel::fromFunction(VelkRegisterWithRegistrarFunction fn) {
    std::unique_ptr<PluginChannel> channel(new PluginChannel());
    channel->m_host = adopt(plugin_host::PluginHost::fromFunction(fn), channel->m_loadError);
    return channel;
}

void PluginChannel::finish(std::uint64_t id, ChannelReply reply) {
    // An id that has already left the map is ignored, so a call is never completed twice from
    // here.
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // The entry leaves the map before its caller is answered, so a caller that resumes sees
    // pendingCalls() without this call and may send another.
    Completion<ChannelReply> done = it->second;
    m_pending.erase(it);
    // The reply's value may carry the staged document: only its outcome is printed.
    if (reply)
        qCDebug(lcTunnel) << "plugin reply" << id << "ok";
    else
        qCDebug(lcTunnel).noquote()
            << "plugin reply" << id << "failed:" << reply.error().code << reply.error().detail;
    // No member is touched after this, since the resumed caller may do anything with the channel.
    done.complete(std::move(reply));
}

Completion<ChannelReply> PluginChannel::send(const QString& method,
                                             const channel::Value& arguments) {
    Completion<ChannelReply> done;
    if (!m_host) {
        done.complete(fail(ChannelError::of(ChannelError::Kind::PluginMissing, m_loadError)));
        return done;
    }
    auto message = channel::encodeMethodCall(method.toStdString(), arguments);
    if (!message.ok()) {
        done.complete(fail(ChannelError::of(ChannelError::Kind::Malformed,
                                            QString::fromStdString(message.error()))));
        return done;
    }
    // The entry is filed before the host gets the call, so a reply finds it however soon it comes.
    const std::uint64_t id = m_nextId++;
    m_pending.emplace(id, done);
    qCDebug(lcTunnel).noquote() << "plugin call" << id << method;
    QObject* context = &m_context;
    // Runs on the call thread; the reply travels to the context's thread as an event.
    auto onReply = [this, context, id](plugin_host::CallResult result) {
        QMetaObject::invokeMethod(
            context,
            [this, id, reply = replyOf(result)]() mutable { finish(id, std::move(reply)); },
            Qt::QueuedConnection);
    };
    // The host refused the call, so the entry is taken back and the caller is answered at once.
    if (!m_host->send(TunnelChannel::kChannelName, std::move(message).value(), onReply)) {
        m_pending.erase(id);
        done.complete(fail(ChannelError::of(ChannelError::Kind::NoReply,
                                            QStringLiteral("the plugin host closed"))));
    }
    return done;
}

QCoro::Task<ChannelReply> PluginChannel::invoke(QString method, channel::Value arguments) {
    // A QCoro task starts running when it is called, so the call is sent before invoke() first
    // suspends, and calls go out in the order they were made.
    Completion<ChannelReply> done = send(method, arguments);
    co_return co_await done;
}

} // namespace velk
