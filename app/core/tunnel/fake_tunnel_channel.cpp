/*
 * Stands in for the native tunnel channel with scripted replies. Each call is logged and then
 * takes one of four paths: held until released, answered from its method's queue, answered from
 * the method's default, or refused as not implemented. A delayed reply waits on a scheduler timer,
 * so the scheduler must outlive the channel. Held and delayed calls share one waiting list, where
 * a timer of 0 marks a held call.
 */
#include "core/tunnel/fake_tunnel_channel.h"

#include <algorithm>

namespace velk {

FakeTunnelChannel::FakeTunnelChannel(Scheduler& scheduler)
    : m_scheduler(scheduler) {}

FakeTunnelChannel::~FakeTunnelChannel() {
    // Let every waiting caller finish, so no coroutine frame is left suspended.
    auto waiting = std::exchange(m_waiting, {});
    // The list was emptied first, so a caller that goes on cannot change what this loop walks.
    for (auto& w : waiting) {
        // The timer's callback captures this object, so it must not fire after destruction.
        if (w->timer != 0)
            m_scheduler.cancel(w->timer);
        w->done.complete(failure(ChannelError::Kind::NoReply, QStringLiteral("channel closed")));
    }
}

void FakeTunnelChannel::queue(const QString& method, ChannelReply reply, Millis delay) {
    m_queues[method].push_back(Scripted{std::move(reply), delay});
}

void FakeTunnelChannel::queueRepeated(const QString& method, const ChannelReply& reply, int count,
                                      Millis delay) {
    for (int i = 0; i < count; ++i)
        queue(method, reply, delay);
}

void FakeTunnelChannel::setDefault(const QString& method, ChannelReply reply, Millis delay) {
    m_defaults.insert(method, Scripted{std::move(reply), delay});
}

void FakeTunnelChannel::clearDefault(const QString& method) {
    m_defaults.remove(method);
}

void FakeTunnelChannel::hold(const QString& method) {
    m_held.insert(method, true);
}

void FakeTunnelChannel::unhold(const QString& method) {
    // Affects later calls only; a call already held still needs release().
    m_held.remove(method);
}

bool FakeTunnelChannel::release(const QString& method, ChannelReply reply) {
    // Finds the oldest held call; calls with a running timer are left to it.
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const auto& w) {
        return w->method == method && w->timer == 0;
    });
    if (it == m_waiting.end())
        return false;
    // This copy keeps the call alive after the erase, which comes before completion so that the
    // list is already up to date when the caller goes on.
    auto waiting = *it;
    m_waiting.erase(it);
    waiting->done.complete(std::move(reply));
    return true;
}

int FakeTunnelChannel::waiting(const QString& method) const {
    return static_cast<int>(std::count_if(m_waiting.begin(), m_waiting.end(), [&](const auto& w) {
        return w->method == method && w->timer == 0;
    }));
}

std::vector<FakeTunnelChannel::Call> FakeTunnelChannel::callsOf(const QString& method) const {
    std::vector<Call> out;
    for (const Call& call : m_calls)
        if (call.method == method)
            out.push_back(call);
    return out;
}

int FakeTunnelChannel::count(const QString& method) const {
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(),
                                          [&](const Call& c) { return c.method == method; }));
}

Completion<ChannelReply> FakeTunnelChannel::wait(const QString& method,
                                                 std::optional<Scripted> scripted) {
    auto waiting = std::make_shared<Waiting>(Waiting{method, {}, 0});
    // No script means the method is held: the call stays listed without a timer until release() or
    // the destructor completes it.
    if (!scripted) {
        m_waiting.push_back(waiting);
        return waiting->done;
    }
    // An immediate reply never enters the waiting list, so waiting() does not count it.
    if (scripted->delay <= 0) {
        waiting->done.complete(std::move(scripted->reply));
        return waiting->done;
    }
    m_waiting.push_back(waiting);
    // The reply is copied into the timer: the script entry is gone by then.
    waiting->timer =
        m_scheduler.schedule(scripted->delay, [this, weak = std::weak_ptr<Waiting>(waiting),
                                               reply = std::move(scripted->reply)]() mutable {
            // The callback holds only a weak pointer, so a pending timer does not keep the call
            // alive; the locked copy lasts through the erase below.
            auto w = weak.lock();
            if (!w)
                return;
            std::erase(m_waiting, w);
            w->done.complete(std::move(reply));
        });
    return waiting->done;
}

QCoro::Task<ChannelReply> FakeTunnelChannel::invoke(QString method, channel::Value arguments) {
    // Logged before a reply is chosen, so count() and callsOf() include held calls and refused
    // ones, with the time of the call, not of its reply.
    m_calls.push_back(Call{method, std::move(arguments), m_scheduler.now()});
    std::optional<Scripted> scripted;
    // Holding comes first and uses up no queued reply: those are still there after unhold().
    if (!m_held.value(method)) {
        auto& queue = m_queues[method];
        // Queued replies are used up in order before the default, which stays. With A queued and B
        // as default, three calls get A, B, B.
        if (!queue.empty()) {
            scripted = std::move(queue.front());
            queue.pop_front();
        } else if (const auto it = m_defaults.constFind(method); it != m_defaults.cend()) {
            scripted = *it;
        } else {
            scripted = Scripted{failure(ChannelError::Kind::NotImplemented), 0};
        }
    }
    Completion<ChannelReply> done = wait(method, std::move(scripted));
    co_return co_await done;
}

ChannelReply FakeTunnelChannel::success(channel::Value value) {
    return value;
}

ChannelReply FakeTunnelChannel::error(const QString& code, std::optional<QString> message) {
    return fail(ChannelError::errorReply(code, std::move(message)));
}

ChannelReply FakeTunnelChannel::failure(ChannelError::Kind kind, const QString& detail) {
    return fail(ChannelError::of(kind, detail));
}

ChannelReply FakeTunnelChannel::stats(std::int64_t rx, std::int64_t tx, std::int64_t dur, bool ok) {
    // When ok is false the three numbers are sent as 0, whatever was passed in.
    return channel::Value(channel::Map{
        {channel::Value("ok"), channel::Value(ok)},
        {channel::Value("rx"), channel::Value(ok ? rx : std::int64_t{0})},
        {channel::Value("tx"), channel::Value(ok ? tx : std::int64_t{0})},
        {channel::Value("dur"), channel::Value(ok ? dur : std::int64_t{0})},
    });
}

} // namespace velk
