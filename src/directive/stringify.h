#pragma once
// The canonical text of a directive tree: names normalised, sub-commands
// canonical, default arguments and inputs dropped, operators without spaces
// and parentheses only where re-reading needs them.

#include <span>
#include <string>
#include <string_view>

#include "directive/types.h"

namespace pelmo::directive::stringify {

std::string stringify(const Node& node);
std::string stringify(const SyntaxNode& node);

std::string stringify_command(const Command& command);
std::string stringify_command(const SyntaxCommand& command);

// The argument or input part of a command from its slot texts: trailing
// empty slots dropped, then `separator` and the rest joined with ",".
std::string join_with(char separator, std::span<const std::string> slots);

}  // namespace pelmo::directive::stringify
