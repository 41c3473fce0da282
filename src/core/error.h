#pragma once
// The one error value of the core, compute, directive and time packages.
// Fallible operations throw PelmoError; the binding layer translates it to a
// Python exception in one place.

#include <cstdint>
#include <exception>
#include <string>

namespace pelmo {

enum class ErrorKind : std::uint8_t {
  ColumnNotFound,  // text is the bare column name
  Type,
  Shape,
  Value,
  Syntax,
};

class PelmoError : public std::exception {
 public:
  PelmoError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static PelmoError column_not_found(std::string name) { return {ErrorKind::ColumnNotFound, std::move(name)}; }
  static PelmoError type(std::string text) { return {ErrorKind::Type, std::move(text)}; }
  static PelmoError shape(std::string text) { return {ErrorKind::Shape, std::move(text)}; }
  static PelmoError value(std::string text) { return {ErrorKind::Value, std::move(text)}; }
  static PelmoError syntax(std::string text) { return {ErrorKind::Syntax, std::move(text)}; }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The message a user sees: a missing column is worded here, every other
  // kind carries its full message already.
  std::string message() const {
    if (kind_ == ErrorKind::ColumnNotFound) return "column \"" + text_ + "\" not found";
    return text_;
  }

 private:
  ErrorKind kind_;
  std::string text_;
};

}  // namespace pelmo
