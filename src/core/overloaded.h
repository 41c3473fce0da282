#pragma once

namespace pelmo::core {

// A visitor built from lambdas, one per variant.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace pelmo::core
