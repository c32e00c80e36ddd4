// kest::expected and kest::unexpected: std::expected where the standard library
// offers it, a small stand-in with the same interface where it does not (clang 14
// with libstdc++ 12 hides <expected> behind newer concepts support).
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace kest {
using std::expected;
using std::unexpected;
}  // namespace kest
#else
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kest {

// Marks a value as an error, so that expected can tell failure from success even where T and E are
// the same type.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : error_(e) {}
  constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// Holds T at index 0 or E at index 1 of a variant. Access goes by index, which also works when
// both types are equal. Reading the absent side throws std::bad_variant_access, for operator* and
// error() too; std::expected makes that a precondition there, so callers must test first.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Implicit, so a function can simply return its value. The exclusions keep this template from
  // taking over copies of expected and from wrapping an unexpected as a value.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Implicit and open to any G that converts to E, so one unexpected can be returned from
  // functions with different T.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  // Lets the value be moved out, which suits move-only types; has_value() stays true afterwards,
  // over a moved-from value.
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag stands beside the error. E must be default-constructible, since
// error_ exists on success as well.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  // Lets generic code such as TRY call value() for void too. It tests nothing, so the caller
  // checks for failure first.
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_{};
  // Starts as success, so "return {};" reports one.
  bool ok_ = true;
};

}  // namespace kest
#endif
