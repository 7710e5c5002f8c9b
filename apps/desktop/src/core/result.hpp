// Errors are values: Result<T> holds either a T or an Error, and TRY returns early with the error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

// What went wrong, as the text the caller shows, and the system's error number when a system
// call failed (the text alone would lose it).
struct Error {
  std::string message;
  std::optional<int> os_code{};
};

// The system's description of an errno value, then " (os error N)"; keeps `code` as os_code.
Error os_error(int code);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(m_v); }
  Error&& error() && { return std::get<1>(std::move(m_v)); }

 private:
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)), m_failed(true) {}

  bool ok() const { return !m_failed; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return m_error; }
  Error&& error() && { return std::move(m_error); }

 private:
  Error m_error;
  bool m_failed = false;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

}  // namespace velmora

// Evaluates a Result; on failure returns its Error from the enclosing function, otherwise yields
// the value (statement expression, as GCC and Clang support).
#define TRY(expr)                                                 \
  ({                                                              \
    auto _try_result = (expr);                                    \
    if (!_try_result.ok()) return std::move(_try_result).error(); \
    std::move(_try_result).value();                               \
  })
