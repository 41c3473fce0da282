/*
 * Walks written and bound trees with one set of templates: only the overloads of dump_arg and
 * equal_arg know whether an argument is raw text or a typed value. dump starts an empty string
 * that dump_into extends as it recurses, while equal descends two trees in step and stops at the
 * first difference. error_of turns a thrown error into a value that a test can inspect after the
 * call.
 */
#pragma once
// Helpers for directive tests: a compact dump of a tree, tree equality with
// numbers compared bit for bit, and running code on a fresh thread (a fresh
// parse cache).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "directive/types.h"

namespace dtest {

using namespace pelmo::directive;

// An argument slot left empty in the text prints as "_", which keeps its position visible in the
// list.
inline void dump_arg(std::string& out, const SyntaxArg& a) { out += a ? *a : "_"; }

// The prefix is picked by the variant's index, so kPrefix must list the letters in the order of
// the alternatives, with one entry for each.
inline void dump_arg(std::string& out, const ArgValue& a) {
  static constexpr const char* kPrefix[] = {"u", "i", "f", "s"};
  out += kPrefix[a.index()];
  out += a.kind() == ArgValue::Kind::F64 ? pelmo::core::format_f64(std::get<double>(a)) : a.to_token();
}

// Name: its text ('' when empty); Number: #value; Command:
// {name|sub or -|args|inputs}; Unary: (neg x) / (not x); Binary: (op l r).
template <class Arg>
void dump_into(std::string& out, const BasicNode<Arg>& n) {
  // The visitor needs a lambda for each kind of node, so a new kind does not compile until it has
  // a notation here.
  std::visit(pelmo::core::overloaded{
                 [&](const Name& x) { out += x.text.empty() ? std::string("''") : x.text; },
                 [&](const Number& x) {
                   out += '#';
                   out += pelmo::core::format_f64(x.value);
                 },
                 [&](const BasicCommand<Arg>& c) {
                   out += '{';
                   out += c.name;
                   out += '|';
                   out += c.sub ? *c.sub : "-";
                   out += '|';
                   // Commas go only between items, so a command with neither arguments nor inputs
                   // ends in "||}".
                   for (std::size_t i = 0; i < c.args.size(); ++i) {
                     if (i) out += ',';
                     dump_arg(out, c.args[i]);
                   }
                   out += '|';
                   for (std::size_t i = 0; i < c.inputs.size(); ++i) {
                     if (i) out += ',';
                     dump_into(out, c.inputs[i]);
                   }
                   out += '}';
                 },
                 [&](const BasicUnary<Arg>& u) {
                   out += u.op == UnaryOp::Neg ? "(neg " : "(not ";
                   dump_into(out, *u.operand);
                   out += ')';
                 },
                 [&](const BasicBinary<Arg>& b) {
                   out += '(';
                   out += binop_text(b.op);
                   out += ' ';
                   dump_into(out, *b.left);
                   out += ' ';
                   dump_into(out, *b.right);
                   out += ')';
                 },
             },
             n);
}

template <class Arg>
std::string dump(const BasicNode<Arg>& n) {
  std::string s;
  dump_into(s, n);
  return s;
}

// Comparing bits makes a NaN equal to an identical NaN, which == would deny. Bits also tell -0
// from 0, hence the early return when the sign of zero is not to count.
inline bool same_number(double a, double b, bool zero_sign_matters) {
  if (!zero_sign_matters && a == 0 && b == 0) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Written arguments are compared as text, so "2" and "2.0" differ and the zero flag has no effect.
inline bool equal_arg(const SyntaxArg& a, const SyntaxArg& b, bool) { return a == b; }
inline bool equal_arg(const ArgValue& a, const ArgValue& b, bool zs) {
  // The types must match first, because std::get<double>(b) throws when b holds another
  // alternative.
  if (a.index() != b.index()) return false;
  if (a.kind() == ArgValue::Kind::F64) return same_number(std::get<double>(a), std::get<double>(b), zs);
  // The cast selects the comparison of the underlying variant. Doubles have already been dealt
  // with above.
  return static_cast<const ArgValue::variant&>(a) == static_cast<const ArgValue::variant&>(b);
}

// Structural equality; numbers bit-equal (-0 equal to 0 unless told).
template <class Arg>
bool equal(const BasicNode<Arg>& x, const BasicNode<Arg>& y, bool zero_sign_matters = false) {
  // Once the kinds are known to match, each std::get on y below can rely on x's kind.
  if (x.index() != y.index()) return false;
  if (const auto* a = std::get_if<Name>(&x)) return a->text == std::get<Name>(y).text;
  if (const auto* a = std::get_if<Number>(&x)) return same_number(a->value, std::get<Number>(y).value, zero_sign_matters);
  if (const auto* a = std::get_if<BasicCommand<Arg>>(&x)) {
    const auto& b = std::get<BasicCommand<Arg>>(y);
    // The sizes are compared before the loops, which index b by the lengths of a.
    if (a->name != b.name || a->sub != b.sub || a->args.size() != b.args.size() ||
        a->inputs.size() != b.inputs.size())
      return false;
    for (std::size_t i = 0; i < a->args.size(); ++i)
      if (!equal_arg(a->args[i], b.args[i], zero_sign_matters)) return false;
    for (std::size_t i = 0; i < a->inputs.size(); ++i)
      if (!equal(a->inputs[i], b.inputs[i], zero_sign_matters)) return false;
    return true;
  }
  if (const auto* a = std::get_if<BasicUnary<Arg>>(&x)) {
    const auto& b = std::get<BasicUnary<Arg>>(y);
    return a->op == b.op && equal(*a->operand, *b.operand, zero_sign_matters);
  }
  const auto& a = std::get<BasicBinary<Arg>>(x);
  const auto& b = std::get<BasicBinary<Arg>>(y);
  return a.op == b.op && equal(*a.left, *b.left, zero_sign_matters) && equal(*a.right, *b.right, zero_sign_matters);
}

// The error a call throws: kind and text; fails the test when nothing throws.
template <class F>
pelmo::PelmoError error_of(F&& f) {
  // Only PelmoError is caught. An exception of another type passes through to the test.
  try {
    f();
  } catch (const pelmo::PelmoError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  // The test has already failed at this point. The placeholder lets the caller's comparisons go
  // on, and its kind and text match no expected error.
  return pelmo::PelmoError(pelmo::ErrorKind::Type, "<none>");
}

// Runs f on a new thread, which starts with an empty parse cache.
template <class F>
void on_fresh_thread(F&& f) {
  // The join comes before the return, so f may capture the caller's locals by reference. An
  // exception that escapes f would end the process, so f has to handle its own.
  std::thread t(std::forward<F>(f));
  t.join();
}

}  // namespace dtest
