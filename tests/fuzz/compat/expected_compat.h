// std::expected, also where the standard library leaves it out: libstdc++ 12 offers it only to a
// compiler with C++20's conditionally trivial special members, which clang 14 (the fuzzing
// build's compiler) lacks. There, a small stand-in with the members this code uses takes its
// place; every other build uses the library's own.
// The fuzzing build includes this ahead of every file (-include); nothing includes it by name.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace std {

// Holds only an error; expected's converting constructors take it to build their error
// alternative.
template <class E>
class unexpected {
 public:
  // The requires clause keeps this constructor from taking over copies and moves of unexpected
  // itself, and explicit stops a bare error from silently becoming an unexpected.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Deduction guide: unexpected(std::string("x")) yields unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() when there is no value; it carries no copy of the error.
class bad_expected_access_base : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

// Keeps the value at variant index 0 and the error at index 1. has_value and every accessor go by
// index rather than by type, so T and E may even be the same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction value-initialises T, so the object starts out holding a value.
  constexpr expected() : v_(in_place_index<0>) {}
  // Excluding expected and in_place_t keeps copies and in_place tags away from this value
  // constructor.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& value) : v_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // operator* and -> require has_value(); only value() checks and throws.
  constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }

  // The comma operator runs check() first, so an error throws before the value is read.
  constexpr T& value() & { return check(), **this; }
  constexpr const T& value() const& { return check(), **this; }
  constexpr T&& value() && { return check(), std::move(**this); }

  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

  // The fallback is converted to T, so value_or(0) on an error answers T(0).
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  // Two objects are equal when both hold values that compare equal, or both hold errors that
  // compare equal; a value never equals an error.
  template <class U, class G>
  friend constexpr bool operator==(const expected& a, const expected<U, G>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  // The requires clause sends another expected, which has an error_type, to the overload above, so
  // this one only compares against plain values.
  template <class U>
    requires(!requires { typename U::error_type; })
  friend constexpr bool operator==(const expected& a, const U& value) {
    return a.has_value() && *a == value;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
    return !a.has_value() && a.error() == e.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access_base();
  }
  variant<T, E> v_;
};

// The void case keeps only an optional error: an empty optional means success, which makes default
// construction a success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(in_place, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(in_place, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // There is no value, so operator* does nothing and value() only throws on an error.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access_base();
  }

  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

 private:
  optional<E> error_;
};

}  // namespace std

#endif
