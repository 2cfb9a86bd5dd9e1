#include "fake_backend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <thread>

namespace velk::test_support {

namespace {

bool isLoopback(const std::string& host) {
    if (host == "::1")
        return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> pemBio(const std::string& pem) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), int(pem.size())));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

} // namespace

struct FakeBackend::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, std::vector<Response>> scripts; // "GET /path" -> replies
    std::map<std::string, Handler> handlers;              // "GET /path" -> function
    std::map<std::string, std::size_t> used;
    std::map<std::string, std::size_t> bodyStalls; // POST path -> bytes read before stalling
    std::vector<Request> requests;

    // A route's shaping with its pace (shared by its connections) and request count.
    struct Shaped {
        Shaping shaping;
        std::chrono::steady_clock::time_point nextFree{};
        std::size_t seen = 0;
        std::size_t lost = 0;
    };
    std::map<std::string, std::shared_ptr<Shaped>> shaped; // "GET /path" -> shaping

    std::shared_ptr<Shaped> shapingOf(const std::string& key) {
        std::lock_guard lock(mutex);
        const auto it = shaped.find(key);
        return it == shaped.end() ? nullptr : it->second;
    }

    // Whether this request of the route is one of the lost ones.
    bool loses(Shaped& s) {
        std::lock_guard lock(mutex);
        const double f = std::clamp(s.shaping.lossFraction, 0.0, 1.0);
        const std::size_t n = s.seen++;
        const bool lost = std::floor(double(n + 1) * f) > std::floor(double(n) * f);
        s.lost += lost;
        return lost;
    }

    // Waits until n more bytes fit the route's rate; false when stopping. Waits shorter
    // than a millisecond are left for the next piece, so small pieces cost no sleep each.
    bool pace(Shaped& s, std::size_t n) {
        if (s.shaping.bytesPerSecond == 0)
            return true;
        using Clock = std::chrono::steady_clock;
        Clock::duration wait{};
        {
            std::lock_guard lock(mutex);
            // A token bucket of a quarter second: a pace that fell behind (a sleep that
            // overslept on a busy machine, a slow reader) catches up by that much, never by
            // a whole idle spell.
            const auto now = Clock::now();
            const auto catchUp = std::chrono::milliseconds(250);
            if (s.nextFree < now - catchUp)
                s.nextFree = now - catchUp;
            s.nextFree += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(double(n) / double(s.shaping.bytesPerSecond)));
            wait = s.nextFree - now;
        }
        if (wait < std::chrono::milliseconds(1))
            return true;
        return this->wait(std::chrono::duration_cast<Millis>(wait));
    }

    // Waits the delay, or until stop; false when stopping.
    bool wait(Millis delay) {
        std::unique_lock lock(mutex);
        return !stopping.wait_for(lock, delay, [this] { return stopped; });
    }
    void waitForStop() {
        std::unique_lock lock(mutex);
        stopping.wait(lock, [this] { return stopped; });
    }

    std::optional<Response> next(const std::string& key) {
        std::lock_guard lock(mutex);
        const auto it = scripts.find(key);
        if (it == scripts.end() || it->second.empty())
            return std::nullopt;
        std::size_t& index = used[key];
        const Response r = it->second[std::min(index, it->second.size() - 1)];
        ++index;
        return r;
    }

    static Request recordOf(const httplib::Request& req) {
        Request recorded{req.method, req.path, {}, req.body, {}, std::chrono::steady_clock::now()};
        const auto q = req.target.find('?');
        if (q != std::string::npos)
            recorded.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers)
            recorded.headers[lower(name)] = value;
        return recorded;
    }

    // A POST with a body: read here, so that a scripted stall can stop reading part-way.
    void handleReading(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& read) {
        std::optional<std::size_t> limit;
        {
            std::lock_guard lock(mutex);
            const auto it = bodyStalls.find(req.path);
            if (it != bodyStalls.end())
                limit = it->second;
        }
        httplib::Request whole = req;
        bool stalled = false;
        const std::shared_ptr<Shaped> shaping = shapingOf(req.method + " " + req.path);
        read([&](const char* data, std::size_t size) {
            if (shaping && !pace(*shaping, size))
                return false;
            if (limit && whole.body.size() + size >= *limit) {
                whole.body.append(data, *limit - whole.body.size());
                stalled = true;
                return false;
            }
            whole.body.append(data, size);
            return true;
        });
        if (!stalled) {
            handle(whole, res);
            return;
        }
        {
            std::lock_guard lock(mutex);
            requests.push_back(recordOf(whole));
        }
        waitForStop();
        res.status = 500;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        const Request recorded = recordOf(req);
        std::string key = req.method + " " + req.path;
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
            // A HEAD is answered as the GET of the path unless the path has a HEAD route.
            if (req.method == "HEAD" && !handlers.contains(key) && !scripts.contains(key))
                key = "GET " + req.path;
            const auto it = handlers.find(key);
            if (it != handlers.end())
                handler = it->second;
        }
        const std::shared_ptr<Shaped> shaping = shapingOf(key);
        if (shaping && loses(*shaping)) {
            // Answered only after the hold, which outlasts the client's patience.
            wait(shaping->shaping.lostHold);
            res.status = 504;
            return;
        }
        if (shaping && shaping->shaping.addedDelay.count() > 0 &&
            !wait(shaping->shaping.addedDelay)) {
            res.status = 500;
            return;
        }

        std::optional<Response> reply =
            handler ? std::optional<Response>(handler(recorded)) : next(key);
        if (!reply) {
            res.status = 404;
            res.set_content("{}", "application/json");
            return;
        }
        if (reply->hangBeforeHead) {
            waitForStop();
            res.status = 500;
            return;
        }
        if (reply->headDelay.count() > 0 && !wait(reply->headDelay)) {
            res.status = 500;
            return;
        }
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            res.set_header(name, value);
        const bool paced = shaping && shaping->shaping.bytesPerSecond > 0;
        if (reply->chunkSize == 0 && !reply->hangInBody && !paced) {
            res.set_content(reply->body, reply->contentType.c_str());
            return;
        }
        const auto body = std::make_shared<std::string>(std::move(reply->body));
        // A shaped body goes in pieces of about a hundredth of a second's worth.
        const std::size_t pacedPiece =
            paced ? std::clamp<std::size_t>(shaping->shaping.bytesPerSecond / 100, 1024, 65536) : 0;
        const std::size_t chunk = std::max<std::size_t>(
            1, reply->chunkSize ? reply->chunkSize : (paced ? pacedPiece : body->size()));
        const Millis delay = reply->chunkDelay;
        const bool hang = reply->hangInBody;
        res.set_chunked_content_provider(
            reply->contentType,
            [this, body, chunk, delay, hang, shaping](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0 && delay.count() > 0 && !wait(delay))
                    return false;
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min(chunk, body->size() - offset);
                if (shaping && !pace(*shaping, n))
                    return false;
                if (!sink.write(body->data() + offset, n))
                    return false;
                if (hang) {
                    waitForStop();
                    return false;
                }
                return true;
            });
    }
};

FakeBackend::FakeBackend()
    : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
}

FakeBackend::~FakeBackend() {
    stop();
}

bool FakeBackend::https() const {
    return !m_impl->options.certificatePem.empty();
}

std::optional<std::string> FakeBackend::start() {
    Impl& d = *m_impl;
    if (d.server)
        return "already started";
    if (!isLoopback(d.options.host))
        return "not a loopback address: " + d.options.host;
    if (https()) {
        auto certBio = pemBio(d.options.certificatePem);
        auto keyBio = pemBio(d.options.privateKeyPem);
        std::unique_ptr<X509, X509Free> cert(
            certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
        std::unique_ptr<EVP_PKEY, KeyFree> key(
            keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert || !key)
            return std::string("unreadable certificate or key");
        // The context takes its own references.
        auto ssl = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
        if (!ssl->is_valid())
            return std::string("TLS context refused the certificate");
        d.server = std::move(ssl);
    } else {
        d.server = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *d.server;
    // One request per connection and short socket waits keep stop() prompt.
    s.set_keep_alive_max_count(1);
    s.set_keep_alive_timeout(1);
    s.set_read_timeout(1, 0);
    s.set_write_timeout(1, 0);
    // Heads and bodies go out at once, as from a real web server: with Nagle's algorithm a
    // body written after its head waits for the client's delayed acknowledgement (40 ms),
    // which would show in every latency measured against this server.
    s.set_tcp_nodelay(true);
    auto handler = [&d](const httplib::Request& req, httplib::Response& res) {
        d.handle(req, res);
    };
    s.Get(".*", handler);
    s.Post(".*", handler); // POSTs without a body
    s.Post(".*", [&d](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& read) { d.handleReading(req, res, read); });
    s.Put(".*", handler);
    s.Delete(".*", handler);

    int port = 0;
    if (d.options.port == 0)
        port = s.bind_to_any_port(d.options.host);
    else if (s.bind_to_port(d.options.host, d.options.port))
        port = d.options.port;
    if (port <= 0) {
        d.server.reset();
        return "cannot bind " + d.options.host;
    }
    m_port = std::uint16_t(port);
    // Already listening: connections wait in the backlog until the loop accepts them.
    d.thread = std::thread([&s] { s.listen_after_bind(); });
    return std::nullopt;
}

void FakeBackend::stop() {
    Impl& d = *m_impl;
    {
        std::lock_guard lock(d.mutex);
        d.stopped = true;
    }
    d.stopping.notify_all();
    if (d.server)
        d.server->stop();
    if (d.thread.joinable())
        d.thread.join();
}

void FakeBackend::script(const std::string& method, const std::string& path,
                         std::vector<Response> replies) {
    std::lock_guard lock(m_impl->mutex);
    const std::string key = method + " " + path;
    m_impl->scripts[key] = std::move(replies);
    m_impl->used[key] = 0;
}

void FakeBackend::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->handlers[method + " " + path] = std::move(handler);
}

void FakeBackend::stallBodyAfter(const std::string& path, std::optional<std::size_t> bytes) {
    std::lock_guard lock(m_impl->mutex);
    if (bytes)
        m_impl->bodyStalls[path] = *bytes;
    else
        m_impl->bodyStalls.erase(path);
}

void FakeBackend::shape(const std::string& method, const std::string& path, Shaping shaping) {
    auto shaped = std::make_shared<Impl::Shaped>();
    shaped->shaping = shaping;
    std::lock_guard lock(m_impl->mutex);
    m_impl->shaped[method + " " + path] = std::move(shaped);
}

std::size_t FakeBackend::lostCount(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->shaped.find(method + " " + path);
    return it == m_impl->shaped.end() ? 0 : it->second->lost;
}

std::vector<FakeBackend::Request> FakeBackend::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t FakeBackend::requestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

void FakeBackend::clearRequests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

} // namespace velk::test_support
