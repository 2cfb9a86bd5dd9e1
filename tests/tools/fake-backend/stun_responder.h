#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velk::test_support {

// A STUN Binding responder on a loopback UDP port, for the datagram path check: answers
// each Binding Request with an XOR-MAPPED-ADDRESS (the sender's address, or a scripted
// one), with scriptable loss, delay and malformed answers. Qt-free; runs on its own thread
// and stops promptly.
class StunResponder {
public:
    enum class Malformed {
        None,
        Truncated,        // the answer cut inside its attribute
        WrongCookie,      // another magic cookie
        WrongTransaction, // another transaction id
        AttributePastEnd, // an attribute length running past the datagram
    };

    struct Script {
        // Mapped address reported ("a.b.c.d", port); empty: the sender's own.
        std::string mappedAddress;
        std::uint16_t mappedPort = 0;
        // Request n (from 0) is dropped when n % lossEvery == lossPhase (0: no loss).
        int lossEvery = 0;
        int lossPhase = 0;
        // Requests numbered below this are dropped.
        int dropFirst = 0;
        int delayMs = 0;
        Malformed malformed = Malformed::None;
    };

    // Port 0: any free port.
    explicit StunResponder(std::string host = "127.0.0.1", std::uint16_t port = 0);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    // Binds; an error text on failure (also for a host that is not IPv4 loopback).
    std::optional<std::string> start();
    void stop();
    std::uint16_t port() const;

    void setScript(Script script);
    // Binding Requests received so far.
    int requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace velk::test_support
