// Errors are values: an Error is either empty (success) or points at an
// immutable node that carries its text and, optionally, the error it wraps.
// Sentinels are recognised by identity and typed causes by dynamic type,
// both through any number of wraps.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bl {

// The node behind an Error. Subclass it to give an error a type that callers
// can look for with As<T>() (the server's error with its code, for example).
class ErrorNode {
 public:
  explicit ErrorNode(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& text() const { return text_; }
  const std::shared_ptr<const ErrorNode>& cause() const { return cause_; }

 protected:
  friend class Error;
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
};

// [[nodiscard]]: an error is handled, returned, or dropped on purpose with
// IgnoreError and a comment saying why.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A fresh error with the given text and no cause.
  static Error New(std::string text) { return Error(std::make_shared<ErrorNode>(std::move(text))); }

  // An error of a typed node; T must derive from ErrorNode.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // "prefix: <cause text>", keeping cause recognisable.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    return WrapText(fmt::format("{}: {}", prefix, cause.Text()), cause);
  }

  // An error whose whole text is given by the caller (it should contain the
  // cause's text where the format had %w) and which wraps cause.
  static Error WrapText(std::string text, const Error& cause) {
    auto node = std::make_shared<ErrorNode>(std::move(text));
    node->cause_ = cause.node_;
    return Error(std::move(node));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, including every wrapped cause; empty for no error.
  std::string Text() const { return node_ ? node_->text() : std::string(); }

  // The directly wrapped error (empty when there is none).
  Error Unwrap() const { return node_ ? Error(node_->cause()) : Error(); }

  // True when target is this error or any error it wraps (identity).
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const ErrorNode* n = node_.get(); n; n = n->cause().get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  // The first node in the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n; n = n->cause().get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

  const ErrorNode* node() const { return node_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const ErrorNode> node_;
};

// Drops an error on purpose; the caller says why in a comment.
inline void IgnoreError(const Error& /*err*/) {}

// Formats like fmt::format and returns a fresh error with that text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Formats the whole text like fmt::format (put the cause's Text() where the
// message has %w) and wraps cause.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WrapText(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace bl

template <>
struct fmt::formatter<bl::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bl::Error& e, Ctx& ctx) const {
    std::string t = e.Text();
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};
