// Debug renderings of snapshot values for the self-check: numbers in decimal, texts
// quoted, absent values as "none", records, lists, maps and sets in order. Equal values
// render alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/phase.h"
#include "store/shared_text.h"

namespace ksfs_mount::store::render {

inline std::string show(bool value) { return value ? "true" : "false"; }
// The plain bool overload above beats this template on an exact match, so true renders as "true"
// and not as 1.
template <class T>
requires std::is_integral_v<T> std::string show(T value) { return std::to_string(value); }
std::string show(std::string_view text);
inline std::string show(const std::string& text) { return show(std::string_view(text)); }
inline std::string show(const Text& text) { return show(text.view()); }
std::string show(const Bytes& bytes);
inline std::string show(Phase phase) { return std::string(phase.text()); }

// Declared ahead of the bodies so that nested standard types find each other. Types such as
// std::pair and std::vector belong to namespace std, so argument-dependent lookup alone would not
// reach these overloads from inside another template.
template <class T>
std::string show(const std::optional<T>& value);
template <class A, class B>
std::string show(const std::pair<A, B>& pair);
template <class... T>
std::string show(const std::tuple<T...>& tuple);
template <class T>
std::string show(const std::vector<T>& list);

template <class T>
std::string show(const std::optional<T>& value) {
  return value ? "some(" + show(*value) + ")" : "none";
}
template <class A, class B>
std::string show(const std::pair<A, B>& pair) {
  return "(" + show(pair.first) + ", " + show(pair.second) + ")";
}
template <class... T>
std::string show(const std::tuple<T...>& tuple) {
  std::string out = "(";
  bool first = true;
  // The comma fold visits the parts left to right, and first suppresses the separator before the
  // opening one: 7 and true give "(7, true)", an empty tuple gives "()".
  std::apply([&](const auto&... part) { ((out += (first ? "" : ", ") + show(part), first = false), ...); },
             tuple);
  return out + ")";
}
template <class T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + show(list[i]);
  return out + "]";
}

// "Name { field: value, ... }" built one field at a time.
class Record {
 public:
  explicit Record(std::string_view name) : out_(std::string(name) + " {") {}
  template <class T>
  Record& field(std::string_view name, const T& value) {
    // For a type from another namespace, show is also looked up there at instantiation, so records
    // can bring their own overload. With name A, x = 1 and y = 2, the finished text is "A { x: 1,
    // y: 2 }".
    out_ += (first_ ? " " : ", ") + std::string(name) + ": " + show(value);
    first_ = false;
    return *this;
  }
  // Returns a closed copy and leaves out_ open; a record without fields gives "A { }".
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace ksfs_mount::store::render
