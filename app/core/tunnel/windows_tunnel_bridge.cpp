/*
 * Stages a VPN session, starts and stops it over the tunnel channel, and follows it by polling.
 * postSession() resolves the link and options, builds the engine document and leaves it with the
 * address and secret in members, which start() sends; stop() clears the staged document and
 * address, so another start() needs a new postSession(). Status replies become m_observedState and
 * signals, and a connected status leads on to a stats request. The coroutines that use members
 * after an await check a liveness token first, as the bridge may be gone by then.
 */
#include "core/tunnel/windows_tunnel_bridge.h"

#include "core/async/random.h"
#include "core/async/tasks.h"
#include "core/engine/engine_config.h"
#include "core/links/share_link.h"
#include "core/log/connect_log.h"
#include "core/platform/protected_preference.h"
#include "core/remote_config/remote_config.h"
#include "core/tunnel/engine_inputs.h"
#include "core/tunnel/link_source.h"

#include <array>

namespace velk {

namespace {

using channel::Map;
using channel::Value;
namespace protocol = tunnel_protocol;

constexpr const char* kIpv6TunAddress = "fdfe:dcba:9876::1/126";

// Transports a UDP-first dial leaves alone: the user forced one of them.
bool keepsForcedTransport(const QString& forced) {
    static const std::array<QString, 4> kept{QStringLiteral("shadowsocks"), QStringLiteral("tuic"),
                                             QStringLiteral("xhttp"), QStringLiteral("webproxy")};
    // The match is exact and case-sensitive, so a differently spelled transport does not block the
    // UDP override.
    return std::find(kept.begin(), kept.end(), forced) != kept.end();
}

TunnelError gone() {
    return TunnelError{TunnelError::Kind::Disposed, QStringLiteral("the bridge was disposed"), {}};
}

// A reply value as text, then as an integer; 0 when it is not one.
std::int64_t integerOf(const Value* value) {
    // Integers may arrive in either width, or as text: " 42 " gives 42 and "4x" gives 0. A null
    // pointer, meaning the key was absent, also gives 0.
    if (value == nullptr)
        return 0;
    if (const auto* i = value->get<std::int64_t>())
        return *i;
    if (const auto* i = value->get<std::int32_t>())
        return *i;
    if (const auto* s = value->get<std::string>()) {
        bool ok = false;
        const qint64 parsed = QString::fromStdString(*s).trimmed().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}

// Built outside the coroutines: g++ 12 mis-compiles string literals in their frames.
Value startArguments(const QString& serverAddress, const QString& config, bool killSwitch,
                     const QString& secret) {
    // The secret travels on its own as well as inside the config, where addControlApi() put it.
    return Value(Map{
        {Value(protocol::arg::kServerAddress), Value(serverAddress.toStdString())},
        {Value(protocol::arg::kConfig), Value(config.toStdString())},
        {Value(protocol::arg::kKillSwitch), Value(killSwitch)},
        {Value(protocol::arg::kClashSecret), Value(secret.toStdString())},
    });
}

Value statsArguments(const QString& secret) {
    return Value(Map{{Value(protocol::arg::kClashSecret), Value(secret.toStdString())}});
}

// Running totals as the engine reports them, not differences; pollStats() compares them with the
// previous reading.
struct EngineCounters {
    std::int64_t rx = 0;
    std::int64_t tx = 0;
    std::int64_t dur = 0;
};

// The counters of a "stats" reply that says it read them. Zeros from a failed read would
// reset the baseline and turn the next sample's whole total into one interval's rate, so
// a reply without "ok" true gives nothing.
std::optional<EngineCounters> countersOf(const Value& reply) {
    const auto* map = reply.get<Map>();
    if (map == nullptr || map->empty())
        return std::nullopt;
    const Value* ok = channel::find(*map, protocol::stats::kOk);
    if (ok == nullptr || ok->get<bool>() == nullptr || !*ok->get<bool>())
        return std::nullopt;
    // A counter that is absent or not a number reads as 0 here, because only the "ok" flag decides
    // whether the reply counts.
    return EngineCounters{integerOf(channel::find(*map, protocol::stats::kRx)),
                          integerOf(channel::find(*map, protocol::stats::kTx)),
                          integerOf(channel::find(*map, protocol::stats::kDur))};
}

// The engine's control API on loopback with the session's bearer secret, as the last key.
void addControlApi(nlohmann::ordered_json& document, const QString& secret) {
    // The ordered document keeps insertion order, so a new key lands at the end, which is why this
    // runs after the rest is built. An "experimental" object already there would be replaced
    // whole.
    document["experimental"] = {{"clash_api",
                                 {{"external_controller", WindowsTunnelBridge::kClashController},
                                  {"secret", secret.toStdString()}}}};
}

// A failed reply and a non-string value both give an empty text, so callers that need the error
// must look at the reply itself.
QString textOf(const ChannelReply& reply) {
    if (!reply.ok())
        return QString();
    const auto* s = reply.value().get<std::string>();
    return s != nullptr ? QString::fromStdString(*s) : QString();
}

// Adds the IPv6 tun address to the first inbound's list when it holds IPv4 only.
bool addIpv6TunAddress(nlohmann::ordered_json& document) {
    // The list is rebuilt in a copy and assigned only at the end, so each early return leaves the
    // document as it was.
    auto inbounds = document.find("inbounds");
    if (inbounds == document.end() || !inbounds->is_array() || inbounds->empty())
        return false;
    auto& first = inbounds->front();
    if (!first.is_object())
        return false;
    auto address = first.find("address");
    if (address == first.end() || !address->is_array())
        return false;
    nlohmann::ordered_json texts = nlohmann::ordered_json::array();
    for (const auto& element : *address) {
        // An element that is not a string is kept as its JSON text, so no entry is lost.
        const std::string text = element.is_string() ? element.get<std::string>() : element.dump();
        // A colon marks an IPv6 address, as an IPv4 address with a prefix length has none.
        if (text.find(':') != std::string::npos)
            return false;
        texts.push_back(text);
    }
    texts.push_back(kIpv6TunAddress);
    *address = std::move(texts);
    return true;
}

} // namespace

WindowsTunnelBridge::WindowsTunnelBridge(Deps deps, QObject* parent)
    : QObject(parent)
    , m_deps(deps)
    , m_pollTimer(deps.scheduler)
    , m_connectTimer(deps.scheduler) {}

WindowsTunnelBridge::~WindowsTunnelBridge() = default;

// Only the link is essential; missing bypass domains, options or failover links fall back to empty
// or default values. The staged address and config are assigned last, after the final await and
// every failure return, so a staging that fails leaves the earlier pair in place.
QCoro::Task<Result<void, TunnelError>> WindowsTunnelBridge::postSession(QString serverId) {
    // After dispose a late answer must not stage a session, nor replace the stored secret
    // that a tunnel left running is still using.
    const LivenessToken alive = m_liveness.token();

    const std::optional<QString> linkText = co_await m_deps.links.resolveLink(serverId);
    // This check follows each await below too: the token covers a destroyed bridge, and the flag
    // one that is disposed but still exists. The token is tested first, because reading the flag
    // of a destroyed bridge would be invalid.
    if (!alive || m_disposed)
        co_return fail(gone());
    if (!linkText)
        co_return fail(TunnelError{
            TunnelError::Kind::NoLink, QStringLiteral("no share link for ") + serverId, {}});
    auto parsed = parseShareLink(*linkText);
    if (!parsed.ok())
        co_return fail(TunnelError{TunnelError::Kind::BadLink, parsed.error().message, {}});
    const ParsedShareLink link = parsed.value();

    const std::optional<QStringList> bypass = co_await m_deps.links.resolveBypassDomains();
    if (!alive || m_disposed)
        co_return fail(gone());
    const QStringList bypassDomains = bypass.value_or(QStringList());

    const std::optional<TunnelOptions> resolved = co_await m_deps.links.resolveTunnelOptions();
    if (!alive || m_disposed)
        co_return fail(gone());
    const TunnelOptions options = resolved.value_or(TunnelOptions());
    m_killSwitch = options.killSwitch;

    const RemoteConfigValues& remote = m_deps.remoteConfig.values();
    // The override stays empty unless the options ask for UDP, a device id is known and no kept
    // transport is forced.
    std::optional<Hysteria2Config> udpOverride;
    if (options.protocol == QLatin1String("udp") && !options.deviceUuid.isEmpty() &&
        !keepsForcedTransport(options.forcedTransport))
        udpOverride = remote.hysteria2;

    // The address names the endpoint the dial uses, so the override's host and port take the place
    // of the link's.
    const QString serverAddress =
        udpOverride ? udpOverride->server + QLatin1Char(':') + QString::number(udpOverride->port)
                    : link.server + QLatin1Char(':') + QString::number(link.port);

    QList<ParsedShareLink> failoverLinks;
    // Failover links belong to the link's own dial, so they are not even resolved when the
    // override replaces it.
    if (!udpOverride && remote.neHealthFailover) {
        const std::optional<QStringList> links =
            co_await m_deps.links.resolveFailoverLinks(serverId);
        if (!alive || m_disposed)
            co_return fail(gone());
        for (const QString& text : links.value_or(QStringList())) {
            auto failover = parseShareLink(text);
            // A failover link that does not parse is skipped rather than failing the session: of
            // three links with one bad, two remain.
            if (failover.ok())
                failoverLinks << failover.value();
        }
    }

    EngineInputs inputs = engineInputsFrom(m_deps.remoteConfig);
    inputs.failoverLinks = failoverLinks;
    inputs.hysteria2Override = udpOverride;
    nlohmann::ordered_json document = buildSingBoxConfig(
        link, bypassDomains, inputs, options, m_deps.lookups,
        EngineDeployment::from(m_deps.deployment), m_deps.groupTrace, m_deps.log);

    if (addIpv6TunAddress(document))
        m_tunCarriesIpv6 = true;

    // Each staging makes a new secret. The same value must reach the store, the document and
    // m_clashSecret, since stats requests send the member and a later process reads the store.
    m_clashSecret = randomSecret();
    persistClashSecret(m_clashSecret);

    addControlApi(document, m_clashSecret);

    m_serverAddress = serverAddress;
    m_config = QString::fromStdString(serializeEngineDocument(document));
    co_return {};
}

// Sends the staged session, and sends it again while the service reports that it is still
// stopping. Success means the request was accepted; the connected state arrives later through
// polling.
QCoro::Task<Result<void, TunnelError>> WindowsTunnelBridge::start() {
    if (!m_config || !m_serverAddress)
        co_return fail(TunnelError{TunnelError::Kind::NotStaged, kNotStagedMessage, {}});

    // Polling and the start window begin before the request, so disconnected readings taken while
    // the engine comes up do not end polling.
    ensurePolling();
    openStartWindow();

    // This only writes to the log; the start goes ahead either way.
    if (m_observedState != VpnState::disconnected)
        m_deps.log.add(QStringLiteral("tunnel: connect requested while the session is ") +
                       vpnStateName(m_observedState) +
                       QStringLiteral(" — the broker will STOP it and raise it on the new "
                                      "config. The disconnect that follows is this call, not a "
                                      "drop."));

    const LivenessToken alive = m_liveness.token();
    // A snapshot to compare after each retry delay: if it was 3 and stop() has made it 4, the
    // start is given up.
    const std::uint64_t stopsBefore = m_stops;
    // The arguments are copied once, so each retry sends the same session even if the staged
    // members change during a wait.
    const Value arguments =
        startArguments(*m_serverAddress, *m_config, m_killSwitch, m_clashSecret);

    // The loop ends only by returning. With a limit of n retries the request is sent at most n + 1
    // times.
    for (int attempt = 0;; ++attempt) {
        const ChannelReply reply = co_await m_deps.channel.invoke(
            QString::fromLatin1(protocol::method::kStart), arguments);
        if (!alive)
            co_return fail(gone());
        if (reply.ok()) {
            if (attempt > 0) {
                // While we waited, the engine being replaced may have read "connected" and
                // then stopped, which closed the start window and ended polling: this start
                // still has to be seen coming up.
                openStartWindow();
                ensurePolling();
            }
            co_return {};
        }

        const ChannelError& error = reply.error();
        // Once the retries are used up, the same error falls through to the refusal branch below
        // and fails the start.
        if (error.isErrorReply() && error.code == QLatin1String(protocol::error::kStopping) &&
            attempt < kMaxStoppingRetries) {
            co_await sleep(m_deps.scheduler, kStoppingRetryDelay);
            if (!alive || m_disposed)
                co_return fail(gone());
            // The user stopped while we waited: starting now would undo that stop.
            if (m_stops != stopsBefore)
                co_return fail(TunnelError{TunnelError::Kind::Stopped,
                                           QStringLiteral("stopped while the service was stopping"),
                                           error});
            continue;
        }

        // These errors are definite refusals, so the start window closes at once. The state is set
        // without report(), so no signal is sent and the caller learns of the failure from the
        // result. Polling ends with the next disconnected reading.
        if (error.isErrorReply() || error.kind == ChannelError::Kind::PluginMissing) {
            QString reason;
            // Three cases get the fixed reinstall reason, even when the plugin sent a message of
            // its own; otherwise its message is used if it has text, and the general reason if
            // not.
            if (error.kind == ChannelError::Kind::PluginMissing ||
                error.code == QLatin1String(protocol::error::kServiceMissing) ||
                error.code == QLatin1String(protocol::error::kConfigUnwritable))
                reason = kReinstallRequired;
            else if (error.message && !error.message->isEmpty())
                reason = *error.message;
            else
                reason = kConnectFailed;
            m_starting = false;
            m_connectTimer.cancel();
            m_observedState = VpnState::disconnected;
            co_return fail(TunnelError{TunnelError::Kind::StartFailed, reason, error});
        }
        // A missing or unreadable reply does not prove that the start failed. The window and
        // polling are left running, so a later status can still show the tunnel coming up.
        co_return fail(TunnelError{TunnelError::Kind::Channel, error.text(), error});
    }
}

QCoro::Task<Result<void, TunnelError>> WindowsTunnelBridge::stop() {
    // The window closes and the stop is counted before the await, so a start() waiting to retry
    // sees the stop even while its reply is outstanding.
    m_starting = false;
    m_connectTimer.cancel();
    ++m_stops;

    const LivenessToken alive = m_liveness.token();
    const ChannelReply reply =
        co_await m_deps.channel.invoke(QString::fromLatin1(protocol::method::kStop));
    if (!alive)
        co_return fail(gone());

    // Local state is cleared whatever the reply says; a failed reply is reported only after that.
    m_config.reset();
    m_serverAddress.reset();
    resetStatsBaseline();
    m_observedState = VpnState::disconnected;
    stopPolling();
    if (!reply.ok())
        co_return fail(
            TunnelError{TunnelError::Kind::Channel, reply.error().text(), reply.error()});
    co_return {};
}

// Reads the status once, outside the timer, and picks up a tunnel that is already running. A
// failed reply changes nothing.
QCoro::Task<void> WindowsTunnelBridge::refreshStatus() {
    // Must come before the stats request, which sends this secret.
    loadClashSecretIfAdopted();

    const LivenessToken alive = m_liveness.token();
    const ChannelReply reply =
        co_await m_deps.channel.invoke(QString::fromLatin1(protocol::method::kStatus));
    if (!alive || !reply.ok())
        co_return;
    const VpnState state = mapState(textOf(reply));
    report(state);
    if (state == VpnState::disconnected)
        co_return;
    ensurePolling();
    // Takes a sample straight away instead of waiting for the first tick.
    if (state == VpnState::connected)
        co_await pollStats();
}

// Uses only the channel it is given, so it needs no liveness check, but that channel must outlive
// the call.
QCoro::Task<std::optional<QString>> WindowsTunnelBridge::fetchTunnelLogs(TunnelChannel& channel) {
    const ChannelReply reply =
        co_await channel.invoke(QString::fromLatin1(protocol::method::kLogs));
    const QString text = textOf(reply);
    if (text.trimmed().isEmpty())
        co_return std::nullopt;
    // Trimming serves only the emptiness test; the text is returned as it came.
    co_return text;
}

// Sends no stop, so a running tunnel keeps running. Afterwards m_disposed keeps polling from
// starting again and m_closed silences both signals. A second call changes nothing more.
void WindowsTunnelBridge::dispose() {
    m_disposed = true;
    m_starting = false;
    m_connectTimer.cancel();
    stopPolling();
    m_closed = true;
}

void WindowsTunnelBridge::report(VpnState state) {
    // The state is recorded even when the signal is held back.
    m_observedState = state;
    if (!m_closed)
        Q_EMIT serviceReported(state);
}

// Disconnected readings do not end polling while a start may still be coming up.
void WindowsTunnelBridge::openStartWindow() {
    m_starting = true;
    // The end of the window only clears the flag; it is the next disconnected reading that then
    // stops polling.
    m_connectTimer.start(kStartingWindow, [this] { m_starting = false; });
}

void WindowsTunnelBridge::ensurePolling() {
    // Repeated calls keep the running timer and its rhythm, so start() and refreshStatus() can
    // both call this freely.
    if (m_polling || m_disposed)
        return;
    m_polling = true;
    // Ticks do not wait for each other: a slow "stats" may overlap the next status read.
    m_pollTimer.startPeriodic(kPollInterval, [this] { poll(); });
}

QCoro::Task<void> WindowsTunnelBridge::poll() {
    const LivenessToken alive = m_liveness.token();
    const ChannelReply reply =
        co_await m_deps.channel.invoke(QString::fromLatin1(protocol::method::kStatus));
    if (!alive || !reply.ok())
        co_return;
    // Polling may have ended while this status was on its way, for example through stop() or
    // dispose(); dropping the late reply keeps an old "connected" from being reported.
    if (!m_polling && !m_starting)
        co_return;
    const VpnState state = mapState(textOf(reply));
    if (state == VpnState::connected) {
        // The start has succeeded, so from here a disconnected reading is a real end and may stop
        // polling.
        m_starting = false;
        m_connectTimer.cancel();
    }
    report(state);
    if (state == VpnState::connected) {
        co_await pollStats();
        co_return;
    }
    // Without a baseline, the first sample of the next connection shows rates of 0 instead of a
    // difference across two sessions.
    resetStatsBaseline();
    if (state == VpnState::disconnected && !m_starting)
        stopPolling();
}

void WindowsTunnelBridge::stopPolling() {
    m_polling = false;
    // Cancels future ticks only; a request already sent still gets its reply, which poll() checks
    // against the flags.
    m_pollTimer.cancel();
}

// The three values form one reading, so they are cleared together here and set together in
// pollStats().
void WindowsTunnelBridge::resetStatsBaseline() {
    m_prevRx.reset();
    m_prevTx.reset();
    m_prevSampleAt.reset();
}

// A reply that fails or holds no valid counters leaves the baseline alone, so the next good sample
// is averaged over the longer interval.
QCoro::Task<void> WindowsTunnelBridge::pollStats() {
    const LivenessToken alive = m_liveness.token();
    const ChannelReply reply = co_await m_deps.channel.invoke(
        QString::fromLatin1(protocol::method::kStats), statsArguments(m_clashSecret));
    if (!alive || !reply.ok())
        co_return;
    const std::optional<EngineCounters> counters = countersOf(reply.value());
    if (!counters)
        co_return;
    const auto [rx, tx, dur] = *counters;

    // The monotonic clock: a wall-clock jump must not show as a burst or a stall.
    const Millis now = m_deps.scheduler.now();
    // Stays empty for the first sample, which then has rates of 0. A gap of 1500 ms gives 1.5
    // seconds.
    std::optional<double> elapsed;
    if (m_prevSampleAt)
        elapsed = static_cast<double>(now - *m_prevSampleAt) / 1000.0;
    // Must come before the baseline is overwritten, or each rate would compare the reading with
    // itself.
    const VpnStats sample = computeVpnStats(elapsed, dur, m_prevRx, m_prevTx, rx, tx);
    m_prevRx = rx;
    m_prevTx = tx;
    m_prevSampleAt = now;
    if (!m_closed)
        Q_EMIT statsUpdated(sample);
}

VpnState WindowsTunnelBridge::mapState(const QString& text) {
    // The text is lowered but the constants are not, so they must be lower case to match. Text
    // that matches neither constant counts as disconnected.
    const QString lower = text.toLower();
    if (lower == QLatin1String(protocol::state::kConnected))
        return VpnState::connected;
    if (lower == QLatin1String(protocol::state::kConnecting))
        return VpnState::connecting;
    return VpnState::disconnected;
}

QString WindowsTunnelBridge::randomSecret() {
    std::array<unsigned char, 24> bytes{};
    m_deps.secureRandom.fill(bytes.data(), bytes.size());
    QString secret;
    secret.reserve(48);
    // Padding each byte to two digits gives exactly 48 characters: 10 becomes "0a", not "a".
    for (unsigned char b : bytes)
        secret += QStringLiteral("%1").arg(static_cast<uint>(b), 2, 16, QLatin1Char('0'));
    return secret;
}

void WindowsTunnelBridge::persistClashSecret(const QString& secret) {
    // Registered with the log even when there is no store to write to.
    m_deps.log.registerSecrets({secret});
    if (m_deps.preferences == nullptr || m_deps.protection == nullptr)
        return;
    // A failure leaves an adopting process without stats only; the session goes on.
    (void)writeProtectedPreference(*m_deps.preferences, *m_deps.protection, kClashSecretKey,
                                   secret);
}

void WindowsTunnelBridge::loadClashSecretIfAdopted() {
    // A secret already in memory belongs to a session staged here and is not replaced. While it is
    // empty, each refresh tries the store again.
    if (!m_clashSecret.isEmpty() || m_deps.preferences == nullptr || m_deps.protection == nullptr)
        return;
    m_clashSecret =
        readProtectedPreference(*m_deps.preferences, *m_deps.protection, kClashSecretKey)
            .value_or(QString());
    if (!m_clashSecret.isEmpty())
        m_deps.log.registerSecrets({m_clashSecret});
}

} // namespace velk
