#include "core/tz.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "core/datetime.h"
#include "core/error.h"
#include "core/text.h"

namespace pelmo::core {

namespace {

using datetime::floor_div;
using datetime::kNsPerSec;
using datetime::kSecsPerDay;

struct ZoneEntry {
  std::string name;
  const date::time_zone* zone;
};

// Every name of the database, sorted by bytes; a zone's handle is its index.
// Built once from the loaded database: names are matched against this table
// only, never turned into file paths.
const std::vector<ZoneEntry>& zone_table() {
  static const std::vector<ZoneEntry> table = [] {
    std::vector<ZoneEntry> t;
    try {
      const auto& db = date::get_tzdb();
      t.reserve(db.zones.size());
      for (const auto& z : db.zones) {
        // The host's local-time link is a file of the zoneinfo folder, not a
        // zone of the database.
        if (z.name() == "localtime") continue;
        t.push_back({z.name(), &z});
      }
    } catch (const std::exception&) {
      t.clear();  // no database: every name is unknown
    }
    std::sort(t.begin(), t.end(), [](const ZoneEntry& a, const ZoneEntry& b) { return a.name < b.name; });
    if (t.size() > std::numeric_limits<std::uint16_t>::max()) t.resize(std::numeric_limits<std::uint16_t>::max());
    return t;
  }();
  return table;
}

const ZoneEntry* entry_of(std::uint16_t handle) {
  const auto& t = zone_table();
  return handle < t.size() ? &t[handle] : nullptr;
}

// A signed 32-bit decimal field: optional sign, one or more ASCII digits.
std::optional<std::int64_t> read_i32_field(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return v;
}

// "+hh:mm", "+hhmm", "+h", "+hh" (and "-" forms) as seconds east of UTC.
// A field may carry its own sign; fields beyond an hour of 23 or a minute of
// 59 in either direction are not an offset.
std::optional<std::int64_t> parse_offset(std::string_view t) {
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return std::nullopt;
  const std::int64_t sign = t[0] == '-' ? -1 : 1;
  const std::string_view rest = t.substr(1);
  std::string_view hs, ms;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    hs = rest.substr(0, colon);
    ms = rest.substr(colon + 1);
  } else if (rest.size() == 4) {
    hs = rest.substr(0, 2);
    ms = rest.substr(2);
  } else if (rest.size() == 1 || rest.size() == 2) {
    hs = rest;
    ms = "0";
  } else {
    return std::nullopt;
  }
  auto h = read_i32_field(hs);
  auto m = read_i32_field(ms);
  if (!h || !m) return std::nullopt;
  if (*h > 23 || *h < -23 || *m > 59 || *m < -59) return std::nullopt;
  return sign * (*h * 3600 + *m * 60);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::int32_t named_offset(const date::time_zone* z, std::int64_t utc_sec) {
  if (!z) return 0;
  auto info = z->get_info(date::sys_seconds{std::chrono::seconds{utc_sec}});
  return static_cast<std::int32_t>(info.offset.count());
}

// The wall reading as local seconds, or nothing for an invalid date or time.
std::optional<std::int64_t> local_seconds_of(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                             std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
  if (month < 1 || month > 12 || day < 1 || static_cast<std::int64_t>(day) > datetime::days_in_month(year, month))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return datetime::days_from_civil(year, month, day) * kSecsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + std::int64_t{second};
}

std::optional<std::int64_t> secs_to_ns(std::int64_t secs) {
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, kNsPerSec, &ns)) return std::nullopt;
  return ns;
}

CivilParts civil_of_local_sec(std::int64_t t) {
  const std::int64_t day = floor_div(t, kSecsPerDay);
  const std::int64_t sec = t - day * kSecsPerDay;
  const auto ymd = datetime::civil_from_days(day);
  return {ymd.year, ymd.month, ymd.day, sec / 3600, (sec / 60) % 60, sec % 60};
}

}  // namespace

std::optional<Tz> Tz::named(std::string_view name) {
  const auto& t = zone_table();
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const ZoneEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == t.end() || it->name != name) return std::nullopt;
  return Tz(Named{static_cast<std::uint16_t>(it - t.begin())});
}

Tz Tz::parse(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty())
    throw PelmoError::value("empty timezone \xe2\x80\x94 pass an IANA name, an offset like \"+08:00\", or \"UTC\"");
  if (t == "Z" || ascii_iequals(t, "utc")) return utc();
  if (auto off = parse_offset(t)) {
    if (*off == 0) return utc();
    return fixed(static_cast<std::int32_t>(*off));
  }
  if (auto z = named(t)) return *z;
  throw PelmoError::value("unknown timezone " + debug_quote(t));
}

const date::time_zone* Tz::db_zone() const noexcept {
  if (const auto* n = named_if())
    if (const auto* e = entry_of(n->handle)) return e->zone;
  return nullptr;
}

std::string Tz::name() const {
  switch (v_.index()) {
    case 0:
      return "naive";
    case 1:
      return "UTC";
    case 2: {
      const std::int64_t s = std::get<Fixed>(v_).secs;
      const std::int64_t a = s < 0 ? -s : s;
      std::string out(1, s < 0 ? '-' : '+');
      const std::int64_t h = a / 3600, m = (a % 3600) / 60;
      if (h < 10) out += '0';
      out += std::to_string(h);
      out += ':';
      out += static_cast<char>('0' + m / 10);
      out += static_cast<char>('0' + m % 10);
      return out;
    }
    default: {
      const auto* e = entry_of(std::get<Named>(v_).handle);
      return e ? e->name : std::string();
    }
  }
}

std::int32_t Tz::offset_secs_at(std::int64_t ns) const {
  if (const auto* f = fixed_if()) return f->secs;
  if (named_if()) return named_offset(db_zone(), floor_div(ns, kNsPerSec));
  return 0;
}

CivilParts Tz::civil_parts(std::int64_t ns) const {
  return civil_of_local_sec(floor_div(ns, kNsPerSec) + offset_secs_at(ns));
}

std::optional<std::int64_t> Tz::wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                               std::uint32_t hour, std::uint32_t minute,
                                               std::uint32_t second) const {
  TzCache cache(*this);
  return cache.wall_to_utc_ns(year, month, day, hour, minute, second);
}

// ---- TzCache ----------------------------------------------------------------

TzCache::TzCache(const Tz& tz) : tz_(tz) {
  if (const auto* f = tz.fixed_if()) {
    kind_ = 1;
    fixed_ = f->secs;
  } else if (tz.named_if()) {
    kind_ = 2;
    zone_ = tz.db_zone();
  }
}

std::int32_t TzCache::offset_at_sec(std::int64_t utc_sec) {
  if (kind_ == 0) return 0;
  if (kind_ == 1) return fixed_;
  if (utc_sec >= begin_ && utc_sec < end_) return offset_;
  if (!zone_) return 0;
  auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{utc_sec}});
  // Keep the period's ends well inside int64 so later margin arithmetic is exact.
  constexpr std::int64_t lim = std::int64_t{1} << 60;
  begin_ = std::clamp<std::int64_t>(info.begin.time_since_epoch().count(), -lim, lim);
  end_ = std::clamp<std::int64_t>(info.end.time_since_epoch().count(), -lim, lim);
  offset_ = static_cast<std::int32_t>(info.offset.count());
  if (!(utc_sec >= begin_ && utc_sec < end_)) {  // clamped away: do not cache
    begin_ = 1;
    end_ = 0;
  }
  return offset_;
}

std::int32_t TzCache::offset_secs_at(std::int64_t ns) { return offset_at_sec(floor_div(ns, kNsPerSec)); }

CivilParts TzCache::civil_parts(std::int64_t ns) {
  const std::int64_t s = floor_div(ns, kNsPerSec);
  return civil_of_local_sec(s + offset_at_sec(s));
}

std::optional<std::int64_t> TzCache::local_sec_to_utc_sec(std::int64_t local_sec) {
  if (kind_ == 0) return local_sec;
  if (kind_ == 1) {
    std::int64_t u;
    if (__builtin_sub_overflow(local_sec, std::int64_t{fixed_}, &u)) return std::nullopt;
    return u;
  }
  if (!zone_) return local_sec;
  // Offsets lie within a day either way, so a candidate at least two days
  // inside the cached period cannot belong to any other period: the reading
  // is unique. Near the period's ends ask the database.
  constexpr std::int64_t margin = 2 * kSecsPerDay;
  constexpr std::int64_t lim = std::int64_t{1} << 60;
  if (local_sec > -lim && local_sec < lim && begin_ < end_) {
    const std::int64_t u = local_sec - offset_;
    if (u - begin_ >= margin && end_ - u > margin) return u;
  }
  auto li = zone_->get_info(date::local_seconds{std::chrono::seconds{local_sec}});
  if (li.result != date::local_info::unique) return std::nullopt;
  const std::int64_t u = local_sec - li.first.offset.count();
  offset_at_sec(u);
  return u;
}

std::optional<std::int64_t> TzCache::wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                                    std::uint32_t hour, std::uint32_t minute,
                                                    std::uint32_t second) {
  auto local = local_seconds_of(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  // The reading taken as UTC must fit before any zone is applied.
  auto w = secs_to_ns(*local);
  if (!w) return std::nullopt;
  if (kind_ == 0) return w;
  if (kind_ == 1) {
    std::int64_t r;
    if (__builtin_sub_overflow(*w, std::int64_t{fixed_} * kNsPerSec, &r)) return std::nullopt;
    return r;
  }
  auto u = local_sec_to_utc_sec(*local);
  if (!u) return std::nullopt;
  return secs_to_ns(*u);
}

}  // namespace pelmo::core
