#include "core/datetime.h"

namespace pelmo::core::datetime {

IsoWeekDate iso_calendar(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t wd = iso_weekday(days);
  // The Thursday of this ISO week decides the ISO year.
  const std::int64_t thursday = days - wd + 4;
  const std::int64_t iso_year = civil_from_days(thursday).year;
  const std::int64_t week = (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  return {iso_year, week, wd};
}

CivilParts civil_parts_tz(std::int64_t ns, const Tz& zone) { return zone.civil_parts(ns); }

std::optional<std::int64_t> parse_ns_in_tz(std::string_view text, const Tz& zone) {
  TzCache cache(zone);
  return parse_ns_in_tz(text, cache);
}

std::optional<std::int64_t> parse_ns_in_tz(std::string_view, TzCache&) { return std::nullopt; }

std::string format_ns(std::int64_t) { return {}; }
std::size_t write_ns(char*, std::int64_t) noexcept { return 0; }
void append_ns(std::string&, std::int64_t) {}
std::string format_ns_tz(std::int64_t, const Tz&) { return {}; }
std::size_t write_ns_tz(char*, std::int64_t, TzCache&) { return 0; }
void append_ns_tz(std::string&, std::int64_t, TzCache&) {}
std::optional<StrftimePattern> compile_strftime(std::string_view) { return std::nullopt; }
void append_strftime(std::string&, const StrftimePattern&, std::int64_t, TzCache&) {}
std::optional<std::string> strftime(std::int64_t, const Tz&, std::string_view) { return std::nullopt; }

}  // namespace pelmo::core::datetime
