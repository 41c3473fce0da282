#pragma once
// Binding: a syntax tree checked against the command table and turned into
// its bound form, plus two checks that build nothing. Every failure is a
// PelmoError of kind Value.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "directive/types.h"

namespace pelmo::directive::bind {

// Syntax tree to bound tree; names and numbers are copied unchanged.
Node bind_node(const SyntaxNode& node);

// One command to its bound form: name normalised, sub-command canonical,
// every argument converted with defaults filled, inputs bound.
Command bind_command(std::string_view name, std::optional<std::string_view> sub, std::span<const SyntaxArg> args,
                     std::span<const SyntaxNode> inputs);

// Checks a syntax tree as written (missing required arguments are not
// reported).
void check_form(const SyntaxNode& node);

// Checks the bare names of a bound tree.
void check_bare(const Node& node);

// A bare name that is a command without a primary output is refused.
void check_bare_name(std::string_view text);

}  // namespace pelmo::directive::bind
