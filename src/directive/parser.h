#pragma once
// Directive text to a tree: the parser (syntax form, errors with line and
// column) and the per-thread cache of bound trees.

#include <cstddef>
#include <string_view>

#include "directive/types.h"

namespace pelmo::directive::parser {

// Parses directive text into its syntax tree. Throws PelmoError (Syntax)
// "{message} (line {}, column {})" on the first fault. Keeps no state.
SyntaxNode parse_cst(std::string_view text);

// Parses and binds `text` through this thread's cache: a text seen before
// returns the stored tree without parsing. Throws the parser's Syntax error
// or the binder's Value error; failures are never cached.
NodePtr parse(std::string_view text);

// Number of entries in this thread's cache, and the bytes they hold (keys
// and trees, as the cache counts them).
std::size_t parse_cache_size() noexcept;
std::size_t parse_cache_bytes() noexcept;

// Largest number of entries the cache holds, and largest number of bytes: an
// insert that would pass either empties it first. A text whose entry alone
// would pass the bytes is parsed and returned but not kept.
inline constexpr std::size_t kParseCacheLimit = 512;
inline constexpr std::size_t kParseCacheBytes = std::size_t{4} << 20;

}  // namespace pelmo::directive::parser
