// The method codec's decoders on arbitrary bytes: they never crash, and whatever decodes
// re-encodes to bytes that decode to the same value.
#include "channel/method_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace velk::channel;

// A broken property ends in abort(), because a fuzz target reports a finding by crashing. A plain
// return would look like a good run, and assert() would vanish in a build with NDEBUG.
void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Byte-wise comparison of encodings, so NaN payloads compare equal to themselves.
void checkStable(const Value& v) {
    // The first encoding is the reference, not the fuzzer's bytes: a decoder may accept input that
    // the encoder would write differently. Only the second encoding has to match the first.
    const auto once = encodeValue(v);
    check(once.ok(), "a decoded value encodes");
    auto again = decodeValue(once.value());
    check(again.ok(), "an encoded value decodes");
    const auto twice = encodeValue(again.value());
    check(twice.ok() && twice.value() == once.value(), "decode(encode(v)) encodes the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // Each of the three decoders gets the same bytes on its own. A refusal is a normal outcome
    // here, and the checks begin only once something decodes.
    if (auto v = decodeValue(bytes); v.ok())
        checkStable(v.value());

    if (auto call = decodeMethodCall(bytes); call.ok()) {
        checkStable(call->arguments);
        const auto encoded = encodeMethodCall(call->method, call->arguments);
        check(encoded.ok(), "a decoded method call encodes");
        auto again = decodeMethodCall(encoded.value());
        check(again.ok() && again->method == call->method, "method call round trip");
    }

    if (auto e = decodeEnvelope(bytes); e.ok()) {
        // This holds in one direction only: empty input must give NotImplemented, while nothing is
        // claimed about the kind that other bytes give.
        check(!bytes.empty() || e->kind == Envelope::Kind::NotImplemented,
              "empty is not implemented");
        if (e->kind == Envelope::Kind::Success) {
            checkStable(e->result);
        } else if (e->kind == Envelope::Kind::Error) {
            // The details go through checkStable, so the comparison after the round trip needs
            // only the code and the message.
            checkStable(e->error.details);
            const auto encoded = encodeError(e->error.code, e->error.message, e->error.details);
            check(encoded.ok(), "a decoded error envelope encodes");
            auto again = decodeEnvelope(encoded.value());
            check(again.ok() && again->error.code == e->error.code &&
                      again->error.message == e->error.message,
                  "error envelope round trip");
        }
    }
    return 0;
}
