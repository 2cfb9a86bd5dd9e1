// The standard method codec: values, method calls and reply envelopes as bytes.
//
// Wire format (little-endian): one type byte per value, then its payload.
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 double (aligned to 8 from the message
//   start), 7 string (size, UTF-8 bytes), 8 byte list (size, bytes), 12 list (size,
//   values), 13 map (size, key and value pairs).
// A size below 254 is one byte; 254 is followed by a uint16, 255 by a uint32. A value whose
// size does not fit a uint32 cannot be written: encoding it is an error value.
// A method call is the method name (a string value) then the arguments value. A success
// reply is 0 then the value; an error reply is 1, the code (string), the message (string or
// null) and the details; an empty reply means "not implemented".
//
// Decoding never trusts its input: anything structurally wrong (unknown type, truncation,
// trailing bytes, nesting deeper than kMaxDepth, a method name that is not a string) is an
// error value. Strings decode leniently: a malformed UTF-8 sequence becomes U+FFFD.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::channel {

using Bytes = std::vector<std::uint8_t>;

class Value;
using List = std::vector<Value>;
// Pairs in wire order. Lookups take the last pair with an equal key, as a map filled in
// order would.
using Map = std::vector<std::pair<Value, Value>>;

class Value {
public:
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double,
                                 std::string, Bytes, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b)
        : v(b) {}
    Value(std::int32_t i)
        : v(i) {}
    Value(std::int64_t i)
        : v(i) {}
    Value(double d)
        : v(d) {}
    Value(std::string s)
        : v(std::move(s)) {}
    Value(const char* s)
        : v(std::string(s)) {}
    Value(std::string_view s)
        : v(std::string(s)) {}
    Value(Bytes b)
        : v(std::move(b)) {}
    Value(List l)
        : v(std::move(l)) {}
    Value(Map m)
        : v(std::move(m)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&v);
    }

    friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

    Variant v;
};

// The value stored under a string key, or nullptr.
inline const Value* find(const Map& map, std::string_view key) {
    const Value* found = nullptr;
    for (const auto& [k, value] : map)
        if (const auto* s = k.get<std::string>(); s != nullptr && *s == key)
            found = &value;
    return found;
}

// The string stored under `key` in `args` when `args` is a map and the value a string.
inline const std::string* findString(const Value& args, std::string_view key) {
    const auto* map = args.get<Map>();
    if (map == nullptr)
        return nullptr;
    const Value* v = find(*map, key);
    return v == nullptr ? nullptr : v->get<std::string>();
}

struct MethodCall {
    std::string method;
    Value arguments;
};

struct ErrorReply {
    std::string code;
    std::optional<std::string> message;
    Value details;
    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

struct Envelope {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    Value result;     // Success
    ErrorReply error; // Error
};

inline constexpr int kMaxDepth = 128;

namespace detail {

enum Type : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 6,
    kString = 7,
    kByteList = 8,
    kList = 12,
    kMap = 13,
};

class Writer {
public:
    explicit Writer(Bytes& out)
        : m_out(out) {}

    void byte(std::uint8_t b) { m_out.push_back(b); }

    template <typename T>
    void little(T value) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        // The value's bytes in little-endian order whatever the host.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            m_out.push_back(isLittleEndian() ? raw[i] : raw[sizeof(T) - 1 - i]);
    }

    // False (and nothing written) when `n` does not fit the size field; the writer then
    // stays failed and writes nothing more.
    bool size(std::uint64_t n) {
        if (n > 0xffffffffu) {
            m_failed = true;
            return false;
        }
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            little(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            little(static_cast<std::uint32_t>(n));
        }
        return true;
    }

    bool failed() const { return m_failed; }

    void align(std::size_t alignment) {
        while (m_out.size() % alignment != 0)
            m_out.push_back(0);
    }

    void raw(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        m_out.insert(m_out.end(), p, p + n);
    }

    void value(const Value& value) {
        if (m_failed)
            return;
        std::visit([this](const auto& x) { write(x); }, value.v);
    }

private:
    static bool isLittleEndian() {
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }

    void write(std::monostate) { byte(kNull); }
    void write(bool b) { byte(b ? kTrue : kFalse); }
    void write(std::int32_t i) {
        byte(kInt32);
        little(i);
    }
    void write(std::int64_t i) {
        byte(kInt64);
        little(i);
    }
    void write(double d) {
        byte(kDouble);
        align(8);
        little(d);
    }
    void write(const std::string& s) {
        byte(kString);
        if (size(s.size()))
            raw(s.data(), s.size());
    }
    void write(const Bytes& b) {
        byte(kByteList);
        if (size(b.size()))
            raw(b.data(), b.size());
    }
    void write(const List& l) {
        byte(kList);
        if (!size(l.size()))
            return;
        for (const auto& item : l)
            value(item);
    }
    void write(const Map& m) {
        byte(kMap);
        if (!size(m.size()))
            return;
        for (const auto& [k, v] : m) {
            value(k);
            value(v);
        }
    }

    Bytes& m_out;
    bool m_failed = false;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in)
        : m_in(in) {}

    bool atEnd() const { return m_pos == m_in.size(); }
    std::size_t remaining() const { return m_in.size() - m_pos; }

    bool byte(std::uint8_t& b) {
        if (remaining() < 1)
            return false;
        b = m_in[m_pos++];
        return true;
    }

    template <typename T>
    bool little(T& value) {
        if (remaining() < sizeof(T))
            return false;
        std::uint8_t raw[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            raw[i] = m_in[m_pos + i];
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        if (first != 1)
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        std::memcpy(&value, raw, sizeof(T));
        m_pos += sizeof(T);
        return true;
    }

    bool size(std::size_t& n) {
        std::uint8_t b = 0;
        if (!byte(b))
            return false;
        if (b < 254) {
            n = b;
            return true;
        }
        if (b == 254) {
            std::uint16_t s = 0;
            if (!little(s))
                return false;
            n = s;
            return true;
        }
        std::uint32_t s = 0;
        if (!little(s))
            return false;
        n = s;
        return true;
    }

    bool align(std::size_t alignment) {
        const std::size_t pad = (alignment - m_pos % alignment) % alignment;
        if (remaining() < pad)
            return false;
        m_pos += pad;
        return true;
    }

    bool raw(std::size_t n, const std::uint8_t*& data) {
        if (remaining() < n)
            return false;
        data = m_in.data() + m_pos;
        m_pos += n;
        return true;
    }

    // Reads one value; false on any structural fault.
    bool value(Value& out, int depth = 0) {
        if (depth > kMaxDepth)
            return false;
        std::uint8_t type = 0;
        if (!byte(type))
            return false;
        switch (type) {
        case kNull:
            out = Value();
            return true;
        case kTrue:
            out = Value(true);
            return true;
        case kFalse:
            out = Value(false);
            return true;
        case kInt32: {
            std::int32_t i = 0;
            if (!little(i))
                return false;
            out = Value(i);
            return true;
        }
        case kInt64: {
            std::int64_t i = 0;
            if (!little(i))
                return false;
            out = Value(i);
            return true;
        }
        case kDouble: {
            double d = 0;
            if (!align(8) || !little(d))
                return false;
            out = Value(d);
            return true;
        }
        case kString:
        case kByteList: {
            std::size_t n = 0;
            const std::uint8_t* data = nullptr;
            if (!size(n) || !raw(n, data))
                return false;
            if (type == kString)
                out = Value(lenientUtf8(std::string_view(reinterpret_cast<const char*>(data), n)));
            else
                out = Value(Bytes(data, data + n));
            return true;
        }
        case kList: {
            std::size_t n = 0;
            // Every element takes at least one byte: a larger count cannot be honest.
            if (!size(n) || n > remaining())
                return false;
            // No reserve: the count is only a claim, and nested claims each as large as the
            // rest of the message would add up to far more than the message could hold.
            // Growing as elements arrive keeps memory in proportion to what was decoded.
            List list;
            for (std::size_t i = 0; i < n; ++i) {
                Value item;
                if (!value(item, depth + 1))
                    return false;
                list.push_back(std::move(item));
            }
            out = Value(std::move(list));
            return true;
        }
        case kMap: {
            std::size_t n = 0;
            if (!size(n) || n > remaining() / 2)
                return false;
            Map map; // no reserve, as for lists
            for (std::size_t i = 0; i < n; ++i) {
                Value k, v;
                if (!value(k, depth + 1) || !value(v, depth + 1))
                    return false;
                map.emplace_back(std::move(k), std::move(v));
            }
            out = Value(std::move(map));
            return true;
        }
        default:
            return false;
        }
    }

    // A malformed sequence becomes U+FFFD, one per maximal invalid subpart.
    static std::string lenientUtf8(std::string_view in) {
        std::string out;
        out.reserve(in.size());
        const auto* s = reinterpret_cast<const unsigned char*>(in.data());
        const std::size_t n = in.size();
        std::size_t i = 0;
        while (i < n) {
            const unsigned char b = s[i];
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
                ++i;
                continue;
            }
            int need = 0;
            unsigned char lower = 0x80;
            unsigned char upper = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need = 2;
                if (b == 0xE0)
                    lower = 0xA0;
                if (b == 0xED)
                    upper = 0x9F; // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need = 3;
                if (b == 0xF0)
                    lower = 0x90;
                if (b == 0xF4)
                    upper = 0x8F; // nothing above U+10FFFF
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            bool ok = true;
            for (int k = 0; k < need; ++k) {
                if (j >= n || s[j] < lower || s[j] > upper) {
                    ok = false;
                    break;
                }
                lower = 0x80;
                upper = 0xBF;
                ++j;
            }
            if (ok)
                out.append(in.data() + i, j - i);
            else
                out += "\xEF\xBF\xBD";
            i = j; // the offending byte, if any, starts the next round
        }
        return out;
    }

private:
    std::span<const std::uint8_t> m_in;
    std::size_t m_pos = 0;
};

inline Result<Bytes> finish(const Writer& w, Bytes& out) {
    if (w.failed())
        return fail("a size does not fit the size field");
    return std::move(out);
}

} // namespace detail

inline Result<Bytes> encodeValue(const Value& value) {
    Bytes out;
    detail::Writer w(out);
    w.value(value);
    return detail::finish(w, out);
}

inline Result<Bytes> encodeMethodCall(std::string_view method, const Value& arguments = {}) {
    Bytes out;
    detail::Writer w(out);
    w.value(Value(method));
    w.value(arguments);
    return detail::finish(w, out);
}

inline Result<Bytes> encodeSuccess(const Value& result) {
    Bytes out;
    detail::Writer w(out);
    w.byte(0);
    w.value(result);
    return detail::finish(w, out);
}

inline Result<Bytes> encodeError(std::string_view code, std::optional<std::string_view> message,
                                 const Value& details = {}) {
    Bytes out;
    detail::Writer w(out);
    w.byte(1);
    w.value(Value(code));
    w.value(message ? Value(*message) : Value());
    w.value(details);
    return detail::finish(w, out);
}

// The "not implemented" reply.
inline Bytes encodeNotImplemented() {
    return {};
}

inline Result<Value> decodeValue(std::span<const std::uint8_t> bytes) {
    detail::Reader r(bytes);
    Value v;
    if (!r.value(v))
        return fail("malformed value");
    if (!r.atEnd())
        return fail("trailing bytes after value");
    return v;
}

inline Result<MethodCall> decodeMethodCall(std::span<const std::uint8_t> bytes) {
    detail::Reader r(bytes);
    Value name;
    if (!r.value(name))
        return fail("malformed method name");
    const auto* method = name.get<std::string>();
    if (method == nullptr)
        return fail("method name is not a string");
    MethodCall call{*method, {}};
    if (!r.value(call.arguments))
        return fail("malformed arguments");
    if (!r.atEnd())
        return fail("trailing bytes after arguments");
    return call;
}

inline Result<Envelope> decodeEnvelope(std::span<const std::uint8_t> bytes) {
    Envelope e;
    if (bytes.empty()) {
        e.kind = Envelope::Kind::NotImplemented;
        return e;
    }
    detail::Reader r(bytes);
    std::uint8_t flag = 0;
    (void)r.byte(flag);
    if (flag == 0) {
        e.kind = Envelope::Kind::Success;
        if (!r.value(e.result))
            return fail("malformed result");
    } else if (flag == 1) {
        e.kind = Envelope::Kind::Error;
        Value code, message;
        if (!r.value(code) || !r.value(message) || !r.value(e.error.details))
            return fail("malformed error");
        const auto* c = code.get<std::string>();
        const auto* m = message.get<std::string>();
        if (c == nullptr || (m == nullptr && !message.isNull()))
            return fail("error code or message of the wrong type");
        e.error.code = *c;
        if (m != nullptr)
            e.error.message = *m;
    } else {
        return fail("unknown envelope");
    }
    if (!r.atEnd())
        return fail("trailing bytes after envelope");
    return e;
}

} // namespace velk::channel
