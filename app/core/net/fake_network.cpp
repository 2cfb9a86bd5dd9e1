/*
 * Plays scripted network answers in Scheduler time without opening a socket. startHttp records the
 * request, picks a Reply and gives it to a Transport, which walks through connect, body uptake,
 * head, chunks and end one timer at a time and reports each step to an ExchangeState. The state
 * keeps the deadlines and ends the Transport through abort(). Datagram answers reach an inbox
 * through timers of their own, while TCP and TLS timings race the scripted delay against a
 * deadline. TCP, TLS and per-URL HTTP replies are queues whose last used entry repeats.
 */
#include "core/net/fake_network.h"

#include "core/async/completion.h"
#include "core/async/tasks.h"
#include "core/net/exchange_state.h"

#include <QHostAddress>

namespace velk {

using net_detail::ExchangeState;

// Plays one Reply on the Scheduler, one timer per step.
class FakeNetwork::Transport final : public net_detail::HttpTransport {
public:
    Transport(FakeNetwork& net, ExchangeState* state, Reply reply, qsizetype record)
        : m_net(net)
        , m_state(state)
        , m_reply(std::move(reply))
        , m_timer(net.m_scheduler)
        , m_open(net.m_open)
        , m_record(record) {
        // Open is counted from construction, before the scripted connect has happened; abort()
        // takes the count back.
        ++*m_open;
    }
    ~Transport() override { abort(); }

    void begin() {
        after(m_reply.connectDelay, [this] {
            if (m_reply.connectError) {
                m_state->failed(*m_reply.connectError);
                return;
            }
            m_state->connected();
            // Looked up by index when the timer fires, because m_requests may have grown and moved
            // its entries since startHttp.
            const HttpRequest& request = m_net.m_requests[m_record].request;
            if (request.streamedBody) {
                m_producer = *request.streamedBody;
                take();
                return;
            }
            // A body held in memory counts as sent in one go: uptakeBytes, uptakeInterval and
            // stallAfter act on streamed bodies only.
            m_state->bodySent(request.body.size());
            bodyTaken(request.body);
        });
    }

    // Holding m_open doubles as the "still open" flag. Resetting it makes a second abort()
    // harmless, which the destructor relies on, and tells a step still on the stack to stop.
    void abort() override {
        m_timer.cancel();
        if (m_open) {
            --*m_open;
            m_open.reset();
        }
    }

private:
    // The Transport has a single timer, so only one step is pending at a time. kNever arms
    // nothing, which leaves the exchange hanging in its current phase.
    void after(Millis delay, std::function<void()> step) {
        if (delay == kNever)
            return;
        m_timer.start(delay, std::move(step));
    }

    // One uptake step of a streamed body.
    void take() {
        const qint64 size = m_producer->size;
        // With size 100000, uptakeBytes 65536 and stallAfter 70000, the first step takes 65536 and
        // the second min(65536, 70000 - 65536) = 4464. m_taken has then reached stallAfter, so no
        // further step is armed.
        qint64 room = m_reply.uptakeBytes;
        if (m_reply.stallAfter)
            room = std::min(room, *m_reply.stallAfter - m_taken);
        // A producer may give less than asked, so one step keeps asking until its room is used up
        // or the body ends.
        while (room > 0 && m_taken < size) {
            const qint64 ask = std::min(room, size - m_taken);
            const QByteArray piece = m_producer->read(m_taken, ask);
            if (!m_open)
                return; // closed inside the producer
            // An empty piece would make no progress and keep this loop running forever; an
            // oversized one would pass the room or the declared size.
            if (piece.isEmpty() || piece.size() > ask) {
                m_state->failed(ExchangeState::producerFault(piece.size(), ask, m_taken, size));
                return;
            }
            m_taken += piece.size();
            room -= piece.size();
            m_received += piece;
            m_net.m_requests[m_record].streamed += piece;
            m_state->bodySent(piece.size());
        }
        // Tested before the stall, so a stallAfter equal to the size still completes the body. A
        // size of 0 skips the loop and also ends up here.
        if (m_taken == size)
            bodyTaken(m_received);
        else if (!m_reply.stallAfter || m_taken < *m_reply.stallAfter)
            after(m_reply.uptakeInterval, [this] { take(); });
    }

    void bodyTaken(const QByteArray& body) {
        if (m_reply.onBody)
            m_reply.onBody(body, m_reply);
        // headDelay is read after onBody has run, so a delay the callback changes already counts
        // for this head.
        after(m_reply.headDelay, [this] { sendHead(); });
    }

    void sendHead() {
        if (m_reply.headError) {
            m_state->failed(*m_reply.headError);
            return;
        }
        // A negative length tells the state that the body's size is unknown.
        qint64 length = -1;
        HttpHead head{m_reply.status, m_reply.reason, m_reply.headers};
        if (m_reply.announceLength) {
            // The sum covers the chunks before any is played: chunks of 3 and 5 bytes announce 8,
            // and no chunks announce 0. The header goes into the local head, not into m_reply.
            length = 0;
            for (const Chunk& c : m_reply.chunks)
                length += c.bytes.size();
            head.headers.append({"Content-Length", QByteArray::number(length)});
        }
        m_state->headReceived(std::move(head), length);
        nextChunk(0);
    }

    // Plays chunk `index` and calls itself for the next one, so each delay counts from the
    // previous chunk. The check of m_open also stops the chain when bodyData() made the state
    // abort this transport.
    void nextChunk(qsizetype index) {
        if (!m_open)
            return; // the head alone ended or failed the exchange
        if (index < m_reply.chunks.size()) {
            after(m_reply.chunks[index].delay, [this, index] {
                m_state->bodyData(m_reply.chunks[index].bytes);
                nextChunk(index + 1);
            });
            return;
        }
        // With endDelay kNever neither outcome is reported and the body stays open after its last
        // chunk.
        after(m_reply.endDelay, [this] {
            if (m_reply.bodyError)
                m_state->failed(*m_reply.bodyError);
            else
                m_state->bodyEnded();
        });
    }

    FakeNetwork& m_net;
    ExchangeState* m_state;
    Reply m_reply;
    Timer m_timer;
    std::shared_ptr<int> m_open;
    qsizetype m_record; // this exchange's entry in m_net.m_requests
    std::optional<BodyProducer> m_producer;
    qint64 m_taken = 0;
    // The streamed body gathered so far, kept whole because onBody sees it in one piece.
    QByteArray m_received;
};

// A datagram socket whose sends go to the network's handler and whose answers arrive on
// the Scheduler. Timers of pending answers die with the socket.
class FakeNetwork::Udp final : public UdpSocket {
public:
    Udp(FakeNetwork& net, int index)
        : m_net(net)
        , m_index(index)
        , m_inbox(std::make_shared<net_detail::DatagramInbox>(net.m_scheduler)) {}
    ~Udp() override { close(); }

    Result<qint64, NetError> send(const QByteArray& datagram, const QString& address,
                                  quint16 port) override {
        if (m_inbox->isClosed())
            return fail(NetError{NetError::Kind::Closed, QStringLiteral("socket closed")});
        // An overridden send returns before the recording below, so it does not show up in
        // datagrams() and the handler is not asked.
        if (m_net.m_sendOverride)
            return *m_net.m_sendOverride;
        SentDatagram sent{datagram, address, port, m_net.m_scheduler.now(), m_index};
        m_net.m_datagrams.append(sent);
        if (m_net.m_datagramHandler) {
            for (const DatagramReply& reply : m_net.m_datagramHandler(sent)) {
                // One timer per answer lets answers overtake each other: delays of 50 and 20
                // arrive in reverse order.
                auto timer = std::make_unique<Timer>(m_net.m_scheduler);
                timer->start(reply.delay,
                             [inbox = m_inbox, bytes = reply.bytes] { inbox->deliver(bytes); });
                m_pending.push_back(std::move(timer));
            }
        }
        // The full size is reported even when the handler gives no answer, since a sender cannot
        // see that a datagram was lost.
        return qint64(datagram.size());
    }

    QCoro::Task<Result<std::optional<QByteArray>, NetError>> receive(Millis timeout) override {
        return net_detail::DatagramInbox::receive(m_inbox, timeout);
    }

    void close() override {
        // Pending answers are dropped before the inbox closes, so none is delivered to a closed
        // socket.
        m_pending.clear();
        m_inbox->close();
    }

private:
    FakeNetwork& m_net;
    int m_index;
    std::shared_ptr<net_detail::DatagramInbox> m_inbox;
    std::vector<std::unique_ptr<Timer>> m_pending;
};

void FakeNetwork::setLookup(const QString& host, Result<QStringList, NetError> answer,
                            Millis delay) {
    // Host names are stored in lower case and looked up the same way. A second call for the same
    // host replaces the first answer.
    m_lookupTable.insert_or_assign(host.toLower(), Lookup{std::move(answer), delay});
}

QCoro::Task<Result<QStringList, NetError>> FakeNetwork::resolve(QString host, Millis timeout) {
    // Recorded before anything is decided, so literals and unscripted names are listed too.
    m_lookups << host;
    QHostAddress literal;
    if (literal.setAddress(host))
        co_return QStringList{literal.toString()};
    const auto it = m_lookupTable.find(host.toLower());
    if (it == m_lookupTable.end())
        co_return fail(NetError{NetError::Kind::NameLookupFailed,
                                QStringLiteral("no scripted answer for %1").arg(host)});
    // A copy, because setLookup may replace the entry while this coroutine sleeps.
    const Lookup lookup = it->second;
    // A tie counts as a time-out: a delay of 5000 with a timeout of 5000 fails after 5000.
    if (lookup.delay >= timeout) {
        co_await sleep(m_scheduler, timeout);
        co_return fail(NetError{NetError::Kind::NameLookupFailed,
                                QStringLiteral("look-up of %1 timed out").arg(host)});
    }
    if (lookup.delay > 0)
        co_await sleep(m_scheduler, lookup.delay);
    co_return lookup.answer;
}

Result<std::unique_ptr<UdpSocket>, NetError> FakeNetwork::openUdp() {
    if (m_udpOpenError)
        return fail(*m_udpOpenError);
    // Numbers start at 1, and an open that fails does not use one up.
    return std::unique_ptr<UdpSocket>(new Udp(*this, ++m_udpSockets));
}

FakeNetwork::Reply FakeNetwork::Reply::ok(QByteArray body, int status) {
    Reply r;
    r.status = status;
    r.announceLength = true;
    // An empty body adds no chunk, as the announced length of 0 already describes it.
    if (!body.isEmpty())
        r.chunks.append({0, std::move(body)});
    return r;
}

FakeNetwork::Reply FakeNetwork::Reply::fails(NetError::Kind kind, Millis after) {
    Reply r;
    r.connectDelay = after;
    r.connectError = NetError{kind, QStringLiteral("scripted ") + NetError::kindName(kind)};
    return r;
}

FakeNetwork::Reply FakeNetwork::Reply::silent() {
    Reply r;
    // The connection succeeds and the request body is taken; only the head never comes, so the
    // wait ends by a deadline or by close().
    r.headDelay = kNever;
    return r;
}

FakeNetwork::FakeNetwork(Scheduler& scheduler)
    : m_scheduler(scheduler) {}

FakeNetwork::~FakeNetwork() = default;

void FakeNetwork::addReply(const QUrl& url, Reply reply) {
    m_replies[url.toString()].queue.push_back(std::move(reply));
}

// The URL's queue comes first, then its last used reply, then the handler, then a refusal. With
// replies A and B queued, three requests get A, B and B. A URL that has a script never reaches the
// handler.
FakeNetwork::Reply FakeNetwork::replyFor(const HttpRequest& request) {
    auto it = m_replies.find(request.url.toString());
    if (it != m_replies.end()) {
        Script& script = it->second;
        if (!script.queue.empty()) {
            script.last = std::move(script.queue.front());
            script.queue.pop_front();
        }
        if (script.last)
            return *script.last;
    }
    if (m_handler)
        return m_handler(request);
    Reply refused = Reply::fails(NetError::Kind::ConnectFailed);
    refused.connectError->message =
        QStringLiteral("no scripted reply for %1").arg(request.url.toString());
    return refused;
}

std::unique_ptr<HttpExchange> FakeNetwork::startHttp(HttpRequest request) {
    // Recorded first, so requests with an unusable body or no script are listed as well.
    m_requests.append({request, m_scheduler.now(), {}});
    auto state = std::make_shared<ExchangeState>(m_scheduler, request);
    if (auto bad = ExchangeState::checkBody(request)) {
        // No transport exists here, but the state is still started and failed, so the consumer
        // learns of the bad body through the exchange like any other failure. No scripted reply is
        // used up.
        state->start(nullptr);
        state->failed(*bad);
        return std::make_unique<HttpExchange>(state, nullptr);
    }
    auto transport =
        std::make_unique<Transport>(*this, state.get(), replyFor(request), m_requests.size() - 1);
    // The state must know its transport and have its connect deadline armed before the first
    // scripted step is set up.
    state->start(transport.get());
    transport->begin();
    return std::make_unique<HttpExchange>(state, std::move(transport));
}

namespace {

// TCP and TLS scripts share this key form. The host is used as written, so its case must match
// between script and call.
QString tcpKey(const ConnectTarget& target) {
    return target.host + QLatin1Char(':') + QString::number(target.port);
}

} // namespace

void FakeNetwork::addTcpReply(const ConnectTarget& target, TcpReply reply) {
    m_tcpReplies[tcpKey(target)].first.push_back(reply);
}

QCoro::Task<Result<Millis, NetError>> FakeNetwork::tcpConnectTime(ConnectTarget target,
                                                                  Millis deadline) {
    auto it = m_tcpReplies.find(tcpKey(target));
    std::optional<TcpReply> handled;
    if (it == m_tcpReplies.end() && m_tcpHandler)
        handled = m_tcpHandler(target);
    if (it == m_tcpReplies.end() && !handled) {
        ++m_tcpRefused;
        co_return fail(NetError{NetError::Kind::Refused,
                                QStringLiteral("no scripted connect for %1").arg(tcpKey(target))});
    }
    if (!handled) {
        // `last` is always set after this block: entries are created only by addTcpReply, which
        // also queues a reply, and the first use moves that reply here.
        auto& [queue, last] = it->second;
        if (!queue.empty()) {
            last = queue.front();
            queue.pop_front();
        }
        handled = last;
    }
    const TcpReply reply = *handled;
    const Millis start = m_scheduler.now();
    m_tcpAttempts.append({target, start});

    Completion<Result<Millis, NetError>> done;
    Timer deadlineTimer(m_scheduler);
    Timer replyTimer(m_scheduler);
    // A negative deadline is treated as 0. With a deadline of 1000, a reply delay of 300 yields
    // 300, while kNever leaves this timer alone to finish the wait.
    deadlineTimer.start(std::max<Millis>(deadline, 0), [done]() mutable {
        done.complete(fail(NetError{NetError::Kind::ConnectTimeout, QStringLiteral("scripted")}));
    });
    if (reply.delay != kNever) {
        replyTimer.start(reply.delay, [done, reply, start, this]() mutable {
            if (reply.error)
                done.complete(fail(NetError{*reply.error, QStringLiteral("scripted")}));
            else
                done.complete(m_scheduler.now() - start);
        });
    }
    co_return co_await done;
}

namespace {

// True when `delay` passes before `deadline` (a tie is late); kNever waits for the deadline.
QCoro::Task<bool> arrivesInTime(Scheduler& scheduler, Millis delay, Millis deadline) {
    Completion<bool> done;
    Timer deadlineTimer(scheduler);
    Timer arrival(scheduler);
    // The deadline is started before the arrival, and the rule that a tie is late leans on this
    // order.
    deadlineTimer.start(
        std::max<Millis>(deadline, 0),
        [guard = detail::abandonUnlessCompleted(done)] { guard->done().complete(false); });
    if (delay != FakeNetwork::kNever)
        arrival.start(delay, [done]() mutable { done.complete(true); });
    co_return co_await done;
}

} // namespace

void FakeNetwork::addTlsReply(const ConnectTarget& target, TlsReply reply) {
    m_tlsReplies[tcpKey(target)].first.push_back(reply);
}

QCoro::Task<Result<Millis, NetError>> FakeNetwork::tlsHandshakeTime(ConnectTarget target,
                                                                    QString serverName,
                                                                    Millis connectDeadline,
                                                                    Millis handshakeDeadline) {
    auto it = m_tlsReplies.find(tcpKey(target));
    if (it == m_tlsReplies.end())
        co_return fail(
            NetError{NetError::Kind::Refused,
                     QStringLiteral("no scripted handshake for %1").arg(tcpKey(target))});
    auto& [queue, last] = it->second;
    if (!queue.empty()) {
        last = queue.front();
        queue.pop_front();
    }
    const TlsReply reply = *last;
    // From the first wait on, the coroutine uses only its own locals and parameters, not members
    // of the FakeNetwork.
    Scheduler& scheduler = m_scheduler;
    const Millis start = scheduler.now();
    m_tlsAttempts.append({target, serverName, start});
    const std::shared_ptr<int> open = m_openTls;
    ++*open;
    // Counts the timing as closed on every way out, including when the suspended coroutine is
    // destroyed.
    struct Closes {
        std::shared_ptr<int> open;
        ~Closes() { --*open; }
    } closes{open};

    const auto failure = [](NetError::Kind kind) {
        return fail(NetError{kind, QStringLiteral("scripted ") + NetError::kindName(kind)});
    };
    // Each step has its own deadline, counted from that step's start. Delays of 100 and 50 under
    // deadlines of 120 and 60 both pass and give 150, the time over both steps.
    if (!co_await arrivesInTime(scheduler, reply.connectDelay, connectDeadline))
        co_return failure(NetError::Kind::ConnectTimeout);
    if (reply.error == NetError::Kind::ConnectFailed)
        co_return failure(NetError::Kind::ConnectFailed);
    if (!co_await arrivesInTime(scheduler, reply.handshakeDelay, handshakeDeadline))
        co_return failure(NetError::Kind::ConnectTimeout);
    if (reply.error)
        co_return failure(*reply.error);
    co_return scheduler.now() - start;
}

} // namespace velk
