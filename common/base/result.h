/*
 * Carries either a result or an error as a return value. A function returns its plain value or
 * fail(...), and both convert implicitly to the Result it declares. Callers test ok() before they
 * read value() or error().
 */
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velk {

// A failure carried as a value; `fail(e)` builds one for any Result.
template <typename E>
struct Failure {
    E error;
};

// Decaying the type makes the Failure own a copy or a moved value, never a reference to the
// argument.
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

// Chosen for string literals, so the error owns its text; the pointer must not be null.
inline Failure<std::string> fail(const char* error) {
    return {std::string(error)};
}

// A value or an error (std::expected is not in g++ 12).
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    // Built by index, so that T and E may be the same type.
    Result(T value)
        : m_v(std::in_place_index<0>, std::move(value)) {}
    template <typename F>
    requires std::is_constructible_v<E, F> Result(Failure<F> failure)
        : m_v(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Throws std::bad_variant_access on a failure, as error() does on a success.
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(m_v); }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_v;
};

// With no value to hold, an empty m_error means success, so `return {};` reports it.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename F>
    requires std::is_constructible_v<E, F> Result(Failure<F> failure)
        : m_error(E(std::move(failure.error))) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    // Call only when ok() is false: dereferencing an empty optional is undefined and doesn't
    // throw.
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};

} // namespace velk
