/*
 * Implements Error as a chain of immutable Nodes linked by cause pointers. New makes a fresh node;
 * Wrap and WithCause make a node pointing at the given error's node; the accessors walk the chain
 * outermost first. Is compares node addresses, so copies share identity while equal text does not.
 */
#include "base/error.h"

namespace base {

namespace {
// Lets message() and code() return a reference for an ok error.
const std::string kEmpty;
}

Error Error::New(std::string code, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(code), std::move(message), nullptr, {}}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  return Wrap(std::string(cause.code()), context, cause);
}

Error Error::Wrap(std::string code, std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(code), std::move(text), cause);
}

Error Error::WithCause(std::string code, std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(code), std::move(message), cause.node_, {}}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::string& Error::code() const { return node_ ? node_->code : kEmpty; }

std::string Error::AnyCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->code.empty()) return n->code;
  }
  return "";
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error.
  if (target.node_ == nullptr) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace base
