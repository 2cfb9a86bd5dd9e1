#pragma once

namespace velk {

// The one owner of an operating-system resource (a descriptor, a handle), closed when the
// owner goes. The traits name the resource's type, its empty value, which values are held and
// how one is closed:
//   struct Traits {
//       using Value = ...;
//       static Value empty();
//       static bool held(Value value);
//       static bool close(Value value); // false when the close call failed
//   };
// A value that holds nothing (INVALID_HANDLE_VALUE next to nullptr) is kept as the empty one.
template <typename Traits>
class UniqueResource {
public:
    using Value = typename Traits::Value;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Value value) noexcept
        : m_value(normal(value)) {}
    UniqueResource(UniqueResource&& other) noexcept
        : m_value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { (void)close(); }

    Value get() const noexcept { return m_value; }
    bool valid() const noexcept { return Traits::held(m_value); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the resource up without closing it.
    [[nodiscard]] Value release() noexcept {
        const Value value = m_value;
        m_value = Traits::empty();
        return value;
    }

    // Closes what is held and takes `value` instead.
    void reset(Value value = Traits::empty()) noexcept {
        (void)close();
        m_value = normal(value);
    }

    // Closes now. False only when the close call failed, which counts for a file just written;
    // the system's error (errno, GetLastError) is left as that call set it.
    bool close() noexcept {
        if (!valid())
            return true;
        return Traits::close(release());
    }

private:
    static Value normal(Value value) noexcept {
        return Traits::held(value) ? value : Traits::empty();
    }

    Value m_value = Traits::empty();
};

} // namespace velk
