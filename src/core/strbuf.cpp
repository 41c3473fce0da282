/*
 * Two of the builders sum the byte lengths first, so StrBuilder reserves each buffer once and the
 * second pass only appends.
 */
#include "core/strbuf.h"

namespace pelmo::core {

StrBuffer StrBuffer::from_iter(std::vector<std::string>&& strings) {
  std::size_t total = 0;
  for (const auto& s : strings) total += s.size();
  StrBuilder b(strings.size(), total);
  for (auto& s : strings) {
    b.push(s);
    // Swapping frees each string's heap memory once it is copied; clear() may keep the capacity.
    std::string().swap(s);  // consumed
  }
  return std::move(b).finish();
}

StrBuffer StrBuffer::empty_strings(std::size_t n) {
  // With n + 1 zero offsets, each get(r) spans bytes 0 to 0.
  return {Buffer<std::int64_t>(RowVec<std::int64_t>(n + 1, 0)), Buffer<std::uint8_t>()};
}

StrBuffer StrBuffer::take(std::span<const std::size_t> positions) const {
  std::size_t total = 0;
  for (auto p : positions) total += get(p).size();
  StrBuilder b(positions.size(), total);
  for (auto p : positions) b.push(get(p));
  return std::move(b).finish();
}

std::vector<std::string> StrBuffer::to_vec() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t r = 0; r < size(); ++r) out.emplace_back(get(r));
  return out;
}

}  // namespace pelmo::core
