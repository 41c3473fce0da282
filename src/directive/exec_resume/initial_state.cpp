/*
 * Turns a tree node into a command view and derives the state that a freshly computed column is
 * stored with. initial_state first asks as_command for a view; a node without one, or one that
 * walks, goes to expression_state, and the rest go to derive. There a row-wise command yields an
 * empty state and any other command runs the batch pass of its form. refresh_reach answers how far
 * back a refresh reads, and TrimmingFrame keeps a flag per thread.
 */
#include "directive/exec_resume/initial_state.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "directive/exec.h"
#include "directive/bind.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/spec.h"

namespace pelmo::directive {

using exec_resume::none_on_error;

namespace {

// A typed average that has a command of its own continues as that command,
// whose batch it equals bit for bit: type 1 is ema, 2 wma, 3 dema, 4 tema,
// 5 trima, 6 kama and 8 t3 with volume factor 0.7. Any other view is
// returned as it is.
CommandView typed_average_form(CommandView v) {
  if (v.name != "ma" || v.args.size() < 2) return v;
  const auto* type = std::get_if<std::uint64_t>(&v.args[1]);
  if (!type) return v;
  std::string_view name;
  switch (*type) {
    case 1: name = "ema"; break;
    case 2: name = "wma"; break;
    case 3: name = "dema"; break;
    case 4: name = "tema"; break;
    case 5: name = "trima"; break;
    case 6: name = "kama"; break;
    case 8: name = "t3"; break;
    default: return v;
  }
  // The view only borrows its name and arguments, so the rewritten command lives on the heap and
  // travels with the view. Moving the pointer at the end does not move the command, so the spans
  // stay valid.
  auto owned = std::make_shared<Command>();
  owned->name = std::string(name);
  owned->args.push_back(v.args[0]);
  // A type 8 average over 20 rows becomes t3 with the arguments 20 and 0.7.
  if (*type == 8) owned->args.emplace_back(0.7);
  CommandView out;
  out.name = owned->name;
  out.args = owned->args;
  out.inputs = v.inputs;
  out.owned = std::move(owned);
  return out;
}

}  // namespace

std::optional<CommandView> as_command(const Node& node) {
  if (const auto* c = std::get_if<Command>(&node)) {
    CommandView v;
    v.name = c->name;
    v.args = c->args;
    if (c->sub) v.sub = *c->sub;
    // An input past those the command reads is never read, on a first read
    // or a refresh: the view leaves it out.
    v.inputs = std::span<const Node>(c->inputs).first(std::min(c->inputs.size(), spec::inputs_read(v.name, v.sub)));
    return typed_average_form(v);
  }
  const auto* n = std::get_if<Name>(&node);
  if (!n || n->text.empty()) return std::nullopt;
  // Binding throws for a name that is no complete command, and the wrapper turns that into none.
  return none_on_error([&]() -> std::optional<CommandView> {
    auto owned = std::make_shared<const Command>(bind::bind_command(n->text, std::nullopt, {}, {}));
    CommandView v;
    v.name = owned->name;
    v.args = owned->args;
    if (owned->sub) v.sub = *owned->sub;
    v.owned = std::move(owned);
    return v;
  });
}

}  // namespace pelmo::directive

namespace pelmo::directive::exec_resume {

namespace {

struct RowWiseName {
  std::string_view name;
  RowWise kind;
};
// A name listed here gets an empty state from derive and never reaches form_of there.
constexpr RowWiseName kRowWise[] = {
    {"tr", RowWise::Tr},
    {"bop", RowWise::Bop},
    {"mom", RowWise::Mom},
    {"roc", RowWise::Roc},
    {"rocp", RowWise::Rocp},
    {"rocr", RowWise::Rocr},
    {"rocr100", RowWise::Rocr100},
    {"avgprice", RowWise::Avgprice},
    {"medprice", RowWise::Medprice},
    {"typprice", RowWise::Typprice},
    {"wclprice", RowWise::Wclprice},
};

}  // namespace

std::optional<RowWise> row_wise(std::string_view name) noexcept {
  for (const auto& r : kRowWise)
    if (r.name == name) return r.kind;
  return std::nullopt;
}

bool is_row_wise(std::string_view name) noexcept { return row_wise(name).has_value(); }

std::optional<std::size_t> state_layout(const CommandView& v) {
  if (const auto form = form_of(v)) return form->layout;
  return std::nullopt;
}

std::optional<Vec> derive(const core::DataFrame& frame, const CommandView& v) {
  // Empty and none differ: an empty state can be continued, none means the column is recomputed.
  if (is_row_wise(v.name)) return Vec{};
  const auto form = form_of(v);
  if (!form) return std::nullopt;
  // The batch pass below runs over the whole frame, so all its rows are counted, though only the
  // state is kept.
  exec::count_rows(frame.height());
  return std::move(form->with_state(frame, v).state);
}

}  // namespace pelmo::directive::exec_resume

namespace pelmo::directive::initial_state {

namespace {
thread_local bool trimming = false;
}  // namespace

std::size_t refresh_reach(const core::DataFrame& frame, const Node& node, bool stated) {
  return exec_resume::none_on_error([&]() -> std::optional<std::size_t> {
           // Without its state, a tree that keeps anything between rows has to be formed from the
           // first row again, hence the largest size. An error gives the same answer.
           if (!stated && exec_resume::keeps(frame, node) != exec_resume::Keeps::Nothing)
             return std::numeric_limits<std::size_t>::max();
           return exec_resume::continuation_reach(frame, node);
         }).value_or(std::numeric_limits<std::size_t>::max());
}

// The outer value is saved before the flag is overwritten, so scopes must end in reverse order, on
// the thread that opened them.
TrimmingFrame::TrimmingFrame(bool trims) noexcept : before_(trimming) { trimming = trims; }
TrimmingFrame::~TrimmingFrame() { trimming = before_; }
bool TrimmingFrame::active() noexcept { return trimming; }

std::optional<core::RowVec<double>> initial_state(const core::DataFrame& frame, const Node& node) {
  return exec_resume::none_on_error([&]() -> std::optional<core::RowVec<double>> {
    const auto v = as_command(node);
    if (!v || exec_resume::walks(frame, node)) return exec_resume::expression_state(frame, node);
    return exec_resume::derive(frame, *v);
  });
}

}  // namespace pelmo::directive::initial_state
