/*
 * Builds the nodes behind Error handles. Wrap composes a text and passes it to WithCause, which
 * stores it with its cause in a TextError; Is later walks those causes comparing node identity, so
 * two separately made errors with equal texts do not match.
 */
#include "core/error.h"

namespace tv {
namespace {

class TextError : public ErrorNode {
 public:
  TextError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

Error::Error(std::string text) : node_(std::make_shared<TextError>(std::move(text), std::vector<Error>{})) {}

Error Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  // The cause's text is copied before the cause is moved from: cause "no space" with context
  // "write" gives "write: no space".
  text += cause.Message();
  return WithCause(std::move(text), std::move(cause));
}

Error WithCause(std::string text, Error cause) {
  return Error(std::shared_ptr<const ErrorNode>(
      std::make_shared<TextError>(std::move(text), std::vector<Error>{std::move(cause)})));
}

Error WithCauses(std::string text, Error first, Error second) {
  return Error(std::shared_ptr<const ErrorNode>(
      std::make_shared<TextError>(std::move(text), std::vector<Error>{std::move(first), std::move(second)})));
}

bool Is(const Error& err, const Error& target) {
  return Walk(err, [&](const Error& e) { return e == target; });
}

std::vector<Error> CodedError::Causes() const {
  // A null cause_, the constructor's default, yields an empty list, which ends Walk's descent
  // here.
  if (cause_) return {*cause_};
  return {};
}

Error Coded(std::string code, std::string message) {
  return Error::Make<CodedError>(std::move(code), std::move(message));
}

}  // namespace tv
