// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace bl {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "a Result built from an Error needs a real error");
  }

  bool ok() const { return value_.has_value(); }
  // Not for Result<bool>: there `if (r)` would read like the answer itself.
  explicit operator bool() const requires(!std::is_same_v<T, bool>) { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace bl
