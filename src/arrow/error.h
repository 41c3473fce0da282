#pragma once
// ArrowError: a refusal of the Arrow layer. Its display text (what()) carries
// the kind's prefix, "Not yet implemented: " or "Invalid argument error: ",
// before the defect; the binding wraps it as "Arrow C-Data interface error: {}".

#include <stdexcept>
#include <string>
#include <string_view>

namespace pelmo::arrow {

class ArrowError : public std::runtime_error {
 public:
  enum class Kind { NotYetImplemented, InvalidArgument };

  ArrowError(Kind kind, std::string_view defect) : std::runtime_error(display(kind, defect)), kind_(kind) {}

  static ArrowError invalid(std::string_view defect) { return {Kind::InvalidArgument, defect}; }
  static ArrowError not_implemented(std::string_view defect) { return {Kind::NotYetImplemented, defect}; }

  Kind kind() const noexcept { return kind_; }

 private:
  static std::string display(Kind kind, std::string_view defect) {
    std::string text = kind == Kind::NotYetImplemented ? "Not yet implemented: " : "Invalid argument error: ";
    text.append(defect);
    return text;
  }
  Kind kind_;
};

}  // namespace pelmo::arrow
