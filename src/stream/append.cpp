#include "stream/append.h"

#include <string>

#include "core/error.h"
#include "core/text.h"

namespace pelmo::stream {

void require_no_new_columns(const core::NameMap& columns, std::span<const std::string> names) {
  for (const std::string& name : names)
    if (columns.find(name) == columns.end())
      throw PelmoError::value("append: column " + core::debug_quote(name) +
                              " is not in the target frame \xe2\x80\x94 appended rows must not introduce a new column "
                              "(a missing column is NaN-padded; an extra one is rejected so data is never silently "
                              "dropped)");
}

bool trim_due(const PyDataFrame& f) noexcept {
  if (!f.window) return false;
  const std::size_t h = f.physical_height(), retain = f.window->retain;
  return h >= retain && h - retain >= retain;
}

void append_rows(PyDataFrame& f, const core::DataFrame& rows, const time::ContinueFn& resume,
                 const RefreshAll& refresh) {
  if (f.tf)
    time::fold_append(f.frame, *f.tf, rows, resume);
  else
    f.frame.append(rows);
  if (!trim_due(f)) return;
  if (refresh) refresh(f);
  const std::size_t h = f.physical_height();
  f.frame = f.frame.slice(h - f.window->retain, h);
}

}  // namespace pelmo::stream
