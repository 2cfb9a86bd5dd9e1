#pragma once

#include "core/async/completion.h"
#include "core/async/scheduler.h"
#include "core/tunnel/tunnel_channel.h"

#include <QHash>
#include <QString>
#include <deque>
#include <memory>
#include <vector>

namespace velk {

// A scripted tunnel channel for tests in virtual time. Each method has a queue of replies,
// taken one per call, and a default for when its queue is empty; a method with neither
// answers "not implemented". A reply may come after a delay on the Scheduler's clock, or be
// held until the test releases it. Every call is recorded with its arguments and time.
// Calls still waiting when the channel is destroyed answer NoReply.
class FakeTunnelChannel final : public TunnelChannel {
public:
    struct Call {
        QString method;
        channel::Value arguments;
        Millis at = 0; // the scheduler's now() when the call was made
    };

    explicit FakeTunnelChannel(Scheduler& scheduler);
    ~FakeTunnelChannel() override;
    FakeTunnelChannel(const FakeTunnelChannel&) = delete;
    FakeTunnelChannel& operator=(const FakeTunnelChannel&) = delete;

    // The next reply of `method`, after `delay` ms of virtual time.
    void queue(const QString& method, ChannelReply reply, Millis delay = 0);
    // `count` copies of the same reply.
    void queueRepeated(const QString& method, const ChannelReply& reply, int count,
                       Millis delay = 0);
    // The reply of `method` once its queue is empty.
    void setDefault(const QString& method, ChannelReply reply, Millis delay = 0);
    void clearDefault(const QString& method);
    // While held, calls of `method` wait until release() instead of taking a reply.
    void hold(const QString& method);
    // Ends holding `method`; waiting calls stay waiting until released.
    void unhold(const QString& method);
    // Answers the oldest waiting call of `method`; false when none waits.
    bool release(const QString& method, ChannelReply reply);
    int waiting(const QString& method) const;

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> callsOf(const QString& method) const;
    int count(const QString& method) const;
    void clearCalls() { m_calls.clear(); }

    QCoro::Task<ChannelReply> invoke(QString method, channel::Value arguments = {}) override;

    // Reply builders.
    static ChannelReply success(channel::Value value = {});
    static ChannelReply error(const QString& code, std::optional<QString> message = std::nullopt);
    static ChannelReply failure(ChannelError::Kind kind, const QString& detail = QString());
    // The "stats" reply of an engine whose counters read rx and tx after dur seconds.
    static ChannelReply stats(std::int64_t rx, std::int64_t tx, std::int64_t dur, bool ok = true);

private:
    struct Scripted {
        ChannelReply reply;
        Millis delay = 0;
    };
    struct Waiting {
        QString method;
        Completion<ChannelReply> done;
        Scheduler::TimerId timer = 0; // a delayed reply's timer, 0 when held
    };

    Completion<ChannelReply> wait(const QString& method, std::optional<Scripted> scripted);

    Scheduler& m_scheduler;
    QHash<QString, std::deque<Scripted>> m_queues;
    QHash<QString, Scripted> m_defaults;
    QHash<QString, bool> m_held;
    std::vector<std::shared_ptr<Waiting>> m_waiting;
    std::vector<Call> m_calls;
};

} // namespace velk
