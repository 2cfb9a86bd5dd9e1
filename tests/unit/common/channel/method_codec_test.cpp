/*
 * Checks the binary codec for channel values, method calls and reply envelopes, mostly by encoding
 * and decoding again and comparing. Hand-written byte arrays pin the wire format where a round
 * trip would hide an error made equally on both sides. The rest feeds the decoder input that is
 * cut short, too long, too deep or dishonest about its counts, and expects an error value each
 * time. The size writer is also driven directly, for sizes too large to produce with real data.
 */
#include "channel/method_codec.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace velk::channel;

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Value roundTrip(const Value& v) {
    auto decoded = decodeValue(encodeValue(v).value());
    // A failed decode is recorded here and null is returned, so the caller's comparison still
    // runs. For a null input that comparison would pass, and this expectation is what fails the
    // test.
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error());
    return decoded.ok() ? decoded.value() : Value();
}

TEST(MethodCodec, EveryTypeRoundTrips) {
    const std::vector<Value> values = {
        Value(),
        Value(true),
        Value(false),
        Value(std::int32_t{0}),
        Value(std::numeric_limits<std::int32_t>::min()),
        Value(std::numeric_limits<std::int32_t>::max()),
        Value(std::int64_t{-5}),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(0.0),
        Value(-1.5e300),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value("connected"),
        Value("Ünïcødé → ✓ 😀"),
        Value(std::string(253, 'a')),   // largest one-byte size
        Value(std::string(254, 'b')),   // two-byte size
        Value(std::string(65535, 'c')), // largest two-byte size
        Value(std::string(65536, 'd')), // four-byte size
        Value(Bytes{}),
        Value(bytes({0, 1, 0xff, 0x80})),
        Value(List{}),
        Value(Map{}),
    };
    for (const auto& v : values)
        EXPECT_EQ(roundTrip(v), v) << "type index " << v.v.index();
}

TEST(MethodCodec, IntegersKeepTheirWidth) {
    // A type byte comes first, 3 for 32 bits and 4 for 64, then the number with its lowest byte
    // first. The value 1 thus takes five bytes or nine; the width follows the C++ type, not the
    // size of the number.
    EXPECT_EQ(encodeValue(Value(std::int32_t{1})).value(), bytes({3, 1, 0, 0, 0}));
    EXPECT_EQ(encodeValue(Value(std::int64_t{1})).value(), bytes({4, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(roundTrip(Value(std::int64_t{7})).is<std::int64_t>());
}

TEST(MethodCodec, NestedValuesRoundTrip) {
    // Keys need not be strings: this map uses a 32-bit and a 64-bit integer as keys too, and holds
    // an empty map and an empty list as items.
    const Value nested(Map{
        {"list", List{Value(1), Value("two"), Value(3.25), List{Value(), Value(false)}}},
        {"map", Map{{"inner", Map{{Value(std::int32_t{4}), Value(bytes({9}))}}}}},
        {Value(std::int64_t{-1}), Value(List{Map{}, List{}})},
    });
    EXPECT_EQ(roundTrip(nested), nested);

    // Doubles are aligned to 8 bytes from the message start, wherever they sit.
    for (int prefix = 0; prefix < 8; ++prefix) {
        // List type, count, string type, string size and double type take 5 bytes plus the prefix.
        // With prefix 0 the double is padded from 5 to 8 and ends at 16; with 3 it starts at 8
        // unpadded; with 4 it goes from 9 to 16 and ends at 24. As the double comes last, the
        // total is a multiple of 8 each time.
        const Value v(List{Value(std::string(static_cast<std::size_t>(prefix), 'x')), Value(2.5)});
        const Bytes encoded = encodeValue(v).value();
        EXPECT_EQ(encoded.size() % 8, 0u) << prefix;
        EXPECT_EQ(roundTrip(v), v);
    }
}

// NaN is not equal to itself, so it cannot be a row of the round-trip table and is checked with
// isnan.
TEST(MethodCodec, NaNSurvives) {
    const Value v = roundTrip(Value(std::nan("")));
    ASSERT_TRUE(v.is<double>());
    EXPECT_TRUE(std::isnan(*v.get<double>()));
}

TEST(MethodCodec, MethodCallsAndAllThreeEnvelopesRoundTrip) {
    const Value args(Map{{"config", "{}"}, {"clashSecret", "s"}});
    auto call = decodeMethodCall(encodeMethodCall("start", args).value());
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->method, "start");
    EXPECT_EQ(call->arguments, args);

    // Left-out arguments are still encoded, as a null; a call that ends after the method name is
    // refused further down.
    auto noArgs = decodeMethodCall(encodeMethodCall("status").value());
    ASSERT_TRUE(noArgs.ok());
    EXPECT_TRUE(noArgs->arguments.isNull());

    auto success = decodeEnvelope(encodeSuccess(Value("connected")).value());
    ASSERT_TRUE(success.ok());
    EXPECT_EQ(success->kind, Envelope::Kind::Success);
    EXPECT_EQ(success->result, Value("connected"));

    auto error =
        decodeEnvelope(encodeError("stopping", "The tunnel service is restarting.").value());
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(error->kind, Envelope::Kind::Error);
    EXPECT_EQ(error->error,
              (ErrorReply{"stopping", std::string("The tunnel service is restarting."), {}}));

    // A missing message stays missing and does not turn into an empty string.
    auto noMessage = decodeEnvelope(encodeError("x", std::nullopt, Value(List{Value(1)})).value());
    ASSERT_TRUE(noMessage.ok());
    EXPECT_FALSE(noMessage->error.message.has_value());
    EXPECT_EQ(noMessage->error.details, Value(List{Value(1)}));

    // No bytes at all means not implemented. A success with a null result is different: it has a
    // flag byte and a null byte.
    EXPECT_TRUE(encodeNotImplemented().empty());
    auto notImplemented = decodeEnvelope({});
    ASSERT_TRUE(notImplemented.ok());
    EXPECT_EQ(notImplemented->kind, Envelope::Kind::NotImplemented);
}

TEST(MethodCodec, MapLookupTakesTheLastEqualKey) {
    // A Map keeps its pairs in order and allows equal keys, so the lookup must choose: the later
    // "k" wins.
    const Map m{{"k", "first"}, {Value(1), "int key"}, {"k", "second"}};
    ASSERT_NE(find(m, "k"), nullptr);
    EXPECT_EQ(*find(m, "k"), Value("second"));
    EXPECT_EQ(find(m, "missing"), nullptr);
    EXPECT_EQ(findString(Value(m), "k") != nullptr, true);
    EXPECT_EQ(findString(Value(List{}), "k"), nullptr);
    // findString gives null for a value that is not a map, for a missing key and, as here, for an
    // entry that is not a string.
    EXPECT_EQ(findString(Value(Map{{"n", Value(1)}}), "n"), nullptr);
}

TEST(MethodCodec, MalformedInputIsAnError) {
    struct Case {
        const char* name;
        Bytes input;
    };
    Bytes deep;
    // The loop runs kMaxDepth + 2 times, each adding a list (12) with one item (1), and the null
    // after it completes the innermost. Nothing but the depth is wrong with this message.
    for (int i = 0; i <= kMaxDepth + 1; ++i) {
        deep.push_back(12);
        deep.push_back(1);
    }
    deep.push_back(0);
    // Each row breaks one rule. In "truncated double" the type byte and seven padding bytes reach
    // offset 8, where two of the eight value bytes follow. The huge counts claim up to 4294967295
    // items with one or two bytes left.
    const Case cases[] = {
        {"empty", {}},
        {"unknown type", bytes({99})},
        {"typed list not supported", bytes({9, 0})},
        {"truncated int32", bytes({3, 1, 0})},
        {"truncated int64", bytes({4, 1, 0, 0, 0})},
        {"double without padding", bytes({6, 0, 0})},
        {"truncated double", bytes({6, 0, 0, 0, 0, 0, 0, 0, 1, 2})},
        {"string longer than input", bytes({7, 5, 'a', 'b'})},
        {"truncated two-byte size", bytes({7, 254, 1})},
        {"truncated four-byte size", bytes({8, 255, 1, 0})},
        {"huge list count", bytes({12, 255, 0xff, 0xff, 0xff, 0xff, 0})},
        {"huge map count", bytes({13, 255, 0xff, 0xff, 0xff, 0x7f, 0, 0})},
        {"list missing items", bytes({12, 3, 0, 0})},
        {"map missing value", bytes({13, 1, 7, 1, 'k'})},
        {"trailing bytes", bytes({0, 0})},
        {"nested too deep", deep},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeValue(c.input).ok()) << c.name;

    // A call is a string followed by one value and nothing more. The first row is the integer 1
    // with a null argument, so only the type of the method is wrong.
    const Case calls[] = {
        {"method not a string", bytes({3, 1, 0, 0, 0, 0})},
        {"method without arguments", bytes({7, 1, 'a'})},
        {"method with trailing bytes", bytes({7, 1, 'a', 0, 0})},
        {"null method", bytes({0, 0})},
    };
    for (const auto& c : calls)
        EXPECT_FALSE(decodeMethodCall(c.input).ok()) << c.name;

    // The first byte tells the kind: 0 is a success followed by one value, 1 an error followed by
    // code, message and details. All three error parts must be there, even if null, so the last
    // row ends one value too early.
    const Case envelopes[] = {
        {"unknown flag", bytes({2, 0})},
        {"success without value", bytes({0})},
        {"success with trailing", bytes({0, 0, 0})},
        {"error code not string", bytes({1, 0, 0, 0})},
        {"error message int", bytes({1, 7, 1, 'c', 3, 1, 0, 0, 0, 0})},
        {"error without details", bytes({1, 7, 1, 'c', 0})},
    };
    for (const auto& c : envelopes)
        EXPECT_FALSE(decodeEnvelope(c.input).ok()) << c.name;
}

// The size field is a uint32 at most: a larger size is refused, never written truncated.
// Encoding a 4 GiB value is impractical here, so the size writer is checked directly.
TEST(MethodCodec, SizesThatDoNotFitTheFieldAreRefused) {
    struct Case {
        // Up to 253 the size is its own single byte; 254 announces two bytes and 255 four, lowest
        // byte first.
        std::uint64_t size;
        Bytes written; // empty: refused
    };
    const Case cases[] = {
        {253, bytes({253})},
        {0xffff, bytes({254, 0xff, 0xff})},
        {0xffffffffull, bytes({255, 0xff, 0xff, 0xff, 0xff})},
        {0x100000000ull, {}},
        {0x100000005ull, {}}, // would read back as 5
        {std::numeric_limits<std::uint64_t>::max(), {}},
    };
    for (const auto& c : cases) {
        Bytes out;
        velk::channel::detail::Writer w(out);
        EXPECT_EQ(w.size(c.size), !c.written.empty()) << c.size;
        EXPECT_EQ(w.failed(), c.written.empty()) << c.size;
        // A refused size leaves the writer failed: nothing after it is written either.
        w.value(Value(std::int32_t{1}));
        if (c.written.empty()) {
            EXPECT_TRUE(out.empty()) << c.size;
            auto result = velk::channel::detail::finish(w, out);
            EXPECT_FALSE(result.ok()) << c.size;
        } else {
            // The accepted rows also hold the integer written afterwards, so only the front is
            // compared: for 0xffff, out is 254, 255, 255 followed by the integer's five bytes.
            EXPECT_EQ(
                Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.written.size())),
                c.written)
                << c.size;
        }
    }
}

// Counts are claims: lists nested many levels deep, each claiming about as many elements as
// the rest of a 256 KiB message, must fail without memory in proportion to the claims (they
// would add up to gigabytes). The innermost list is honest and takes every remaining byte, so
// each outer list runs out of elements.
TEST(MethodCodec, HugeCountsAtEveryLevelAreAnErrorNotAnAllocation) {
    constexpr std::size_t kLevels = 100;
    constexpr std::size_t kTotal = 1 << 18;
    constexpr std::size_t kHeader = 6; // type, 255, uint32 count
    for (const std::uint8_t type : {std::uint8_t{12}, std::uint8_t{13}}) {
        Bytes message;
        message.reserve(kTotal);
        for (std::size_t level = 0; level < kLevels; ++level) {
            // What is left after this level's header. The first list claims 262144 - 6 = 262138
            // items; the last starts at 99 * 6 = 594 and claims 261544, just the bytes that
            // remain.
            const std::size_t left = kTotal - message.size() - kHeader;
            // A map needs two values per pair: claim as many pairs as the rest could hold.
            const auto count = static_cast<std::uint32_t>(type == 13 ? left / 2 : left);
            message.push_back(type);
            message.push_back(255);
            for (int i = 0; i < 4; ++i)
                message.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
            // The innermost map gets no key here, since its pairs come from the null fill. In the
            // others the null is the first key and the next header starts its value.
            if (type == 13 && level + 1 < kLevels)
                message.push_back(0); // the key of the pair whose value is the next level
        }
        message.resize(kTotal, 0); // nulls: the innermost claim is met exactly
        ASSERT_EQ(message.size(), kTotal);
        EXPECT_FALSE(decodeValue(message).ok()) << int(type);
        EXPECT_FALSE(decodeMethodCall(message).ok()) << int(type);
        // The success flag in front makes the decoder treat the whole message as the result value.
        Bytes envelope{0};
        envelope.insert(envelope.end(), message.begin(), message.end());
        EXPECT_FALSE(decodeEnvelope(envelope).ok()) << int(type);
    }
}

TEST(MethodCodec, StringsDecodeLeniently) {
    struct Case {
        const char* name;
        std::string raw;
        std::string decoded;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // The start of a valid sequence that breaks off gives one replacement: E2 82 becomes one. A
    // byte that cannot belong to a sequence gives one each: A0 may not follow ED, so ED A0 80
    // becomes three. The byte that interrupts a sequence is kept, as the "A" is.
    const Case cases[] = {
        {"valid multi-byte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"truncated at end", "ok\xE2\x82", "ok" + r},
        {"overlong two-byte", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid lead",
         "\xFF"
         "x",
         r + "x"},
        {"interrupted sequence",
         "\xE2\x82"
         "A",
         r + "A"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Type 7 and a one-byte size, which works because each raw string is far shorter than 254
        // bytes.
        Bytes encoded{7, static_cast<std::uint8_t>(c.raw.size())};
        encoded.insert(encoded.end(), c.raw.begin(), c.raw.end());
        auto v = decodeValue(encoded);
        ASSERT_TRUE(v.ok()) << c.name;
        ASSERT_TRUE(v->is<std::string>()) << c.name;
        EXPECT_EQ(*v->get<std::string>(), c.decoded) << c.name;
    }
}

} // namespace
