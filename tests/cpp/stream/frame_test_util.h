#pragma once
// Helpers shared by the frame record's tests.

#include <string>

#include "core/error.h"

namespace pelmo::stream::frame_test {

// The message of the PelmoError fn() throws, or "<no error>".
template <class Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const PelmoError& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace pelmo::stream::frame_test
