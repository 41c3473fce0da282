#include "core/tz.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/datetime.h"
#include "core/error.h"
#include "core/text.h"

namespace pelmo::core {

namespace detail {

// A transition day of a POSIX TZ rule: "Jn" (1-365, February 29 never
// counted), "n" (0-365) or "Mm.w.d" (weekday d of week w, 5 = last, of month m).
struct PosixDate {
  char kind = 'M';
  int a = 0, b = 0, c = 0;
  std::int64_t time = 7200;  // local seconds after midnight, may be negative
};

// The rule a zone file's footer states for every instant after its last
// listed transition.
struct PosixTz {
  std::int32_t std_east = 0, dst_east = 0;
  std::string std_abbr, dst_abbr;
  bool has_dst = false;
  PosixDate start, end;
};

struct Footer {
  bool valid = false;
  PosixTz rule;
  std::int64_t last = 0;  // UTC second of the last listed transition
};

struct ZoneEntry {
  std::string name;
  const date::time_zone* zone = nullptr;
  // Read on first use: the date library ignores the footer, so without it a
  // zone would keep the offset of its last listed transition (2037 in
  // most builds) forever, daylight saving lost.
  std::unique_ptr<std::once_flag> footer_once = std::make_unique<std::once_flag>();
  std::unique_ptr<Footer> footer = std::make_unique<Footer>();
};

}  // namespace detail

namespace {

using datetime::floor_div;
using datetime::kNsPerSec;
using datetime::kSecsPerDay;
using detail::Footer;
using detail::PosixDate;
using detail::PosixTz;
using detail::ZoneEntry;

// Readings and instants beyond this many seconds are never handed to the
// database, whose own arithmetic shifts them by offsets.
constexpr std::int64_t kSecLim = std::int64_t{1} << 60;
constexpr std::int64_t kSecMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSecMax = std::numeric_limits<std::int64_t>::max();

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
        ZoneEntry e;
        e.name = z.name();
        e.zone = &z;
        t.push_back(std::move(e));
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

// ---- zone file footers (POSIX TZ rules) --------------------------------------

struct PosixReader {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  bool number(int max, int& out) {
    if (!digit()) return false;
    std::int64_t v = 0;
    while (digit()) {
      v = v * 10 + (s[i++] - '0');
      if (v > max) return false;
    }
    out = static_cast<int>(v);
    return true;
  }
  // "<+0530>" or three or more letters.
  bool name(std::string& out) {
    if (eat('<')) {
      const std::size_t close = s.find('>', i);
      if (close == std::string_view::npos || close == i) return false;
      out.assign(s.substr(i, close - i));
      i = close + 1;
      return true;
    }
    const std::size_t b = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    if (i - b < 3) return false;
    out.assign(s.substr(b, i - b));
    return true;
  }
  // [+-]hh[:mm[:ss]], hours up to 167; seconds.
  bool hms(std::int64_t& out) {
    const bool neg = s.size() > i && s[i] == '-';
    if (!eat('+')) eat('-');
    int h = 0, m = 0, sec = 0;
    if (!number(167, h)) return false;
    if (eat(':')) {
      if (!number(59, m)) return false;
      if (eat(':') && !number(59, sec)) return false;
    }
    const std::int64_t v = std::int64_t{h} * 3600 + m * 60 + sec;
    out = neg ? -v : v;
    return true;
  }
  bool date(PosixDate& d) {
    if (eat('J')) {
      d.kind = 'J';
      if (!number(365, d.a) || d.a < 1) return false;
    } else if (eat('M')) {
      d.kind = 'M';
      if (!number(12, d.a) || d.a < 1 || !eat('.') || !number(5, d.b) || d.b < 1 || !eat('.') || !number(6, d.c))
        return false;
    } else {
      d.kind = 'n';
      if (!number(365, d.a)) return false;
    }
    d.time = 7200;
    return eat('/') ? hms(d.time) : true;
  }
};

// A footer rule such as "EST5EDT,M3.2.0,M11.1.0" or "<+0530>-5:30"; nothing
// for a rule this reader does not understand (the zone then keeps the
// database's reading).
std::optional<PosixTz> parse_posix_tz(std::string_view text) {
  PosixReader r{text};
  PosixTz tz;
  std::int64_t off = 0;
  if (!r.name(tz.std_abbr) || !r.hms(off)) return std::nullopt;
  tz.std_east = static_cast<std::int32_t>(-off);  // POSIX offsets count west
  if (std::abs(tz.std_east) >= kSecsPerDay) return std::nullopt;
  if (r.at_end()) return tz;
  if (!r.name(tz.dst_abbr)) return std::nullopt;
  tz.has_dst = true;
  tz.dst_east = tz.std_east + 3600;
  if (!r.at_end() && text[r.i] != ',') {
    if (!r.hms(off)) return std::nullopt;
    tz.dst_east = static_cast<std::int32_t>(-off);
  }
  if (!r.eat(',') || !r.date(tz.start) || !r.eat(',') || !r.date(tz.end) || !r.at_end()) return std::nullopt;
  // Offsets stay within a day, as the wall-time resolution assumes.
  if (std::abs(tz.dst_east) >= kSecsPerDay) return std::nullopt;
  return tz;
}

// The footer line of a zone file: the text between the last two line feeds
// of a version 2 or later file.
std::optional<std::string> read_footer_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' || bytes.back() != '\n')
    return std::nullopt;
  const std::size_t open = bytes.rfind('\n', bytes.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return bytes.substr(open + 1, bytes.size() - open - 2);
}

const Footer& footer_of(const ZoneEntry& e) {
  std::call_once(*e.footer_once, [&e] {
    if (!e.zone) return;
    try {
      // The name is the database's own (from its zone table), never user text.
      auto text = read_footer_text("/usr/share/zoneinfo/" + e.name);
      if (!text) return;
      auto rule = parse_posix_tz(*text);
      if (!rule) return;
      // The last listed transition begins the database's final period.
      const auto info = e.zone->get_info(date::sys_seconds{std::chrono::seconds{std::int64_t{1} << 36}});
      e.footer->rule = std::move(*rule);
      e.footer->last = info.begin.time_since_epoch().count();
      e.footer->valid = true;
    } catch (const std::exception&) {
      // Unreadable footer: the database's reading stands.
    }
  });
  return *e.footer;
}

// The day (days after 1970-01-01) of a rule's transition in a year.
std::int64_t rule_day(const PosixDate& d, std::int64_t year) {
  const std::int64_t jan1 = datetime::days_from_civil(year, 1, 1);
  if (d.kind == 'n') return jan1 + d.a;
  if (d.kind == 'J') return jan1 + d.a - 1 + (datetime::is_leap_year(year) && d.a >= 60 ? 1 : 0);
  const std::int64_t first = datetime::days_from_civil(year, d.a, 1);
  if (d.b == 5) {
    const std::int64_t last = first + datetime::days_in_month(year, d.a) - 1;
    return last - datetime::floor_mod(datetime::weekday_sun0(last) - d.c, 7);
  }
  return first + datetime::floor_mod(d.c - datetime::weekday_sun0(first), 7) + 7 * (d.b - 1);
}

struct Period {
  std::int64_t begin, end;  // UTC seconds, [begin, end)
  std::int32_t offset;
  std::string_view abbrev;
};

// The footer rule's period holding a UTC second (|utc_sec| < kSecLim).
Period footer_period(const PosixTz& r, std::int64_t utc_sec) {
  if (!r.has_dst) return {kSecMin, kSecMax, r.std_east, r.std_abbr};
  const std::int64_t year = datetime::civil_from_days(floor_div(utc_sec, kSecsPerDay)).year;
  // Transitions of the years around it; at equal instants the change into
  // daylight saving sorts last, so a rule for all-year daylight saving holds.
  std::array<std::pair<std::int64_t, bool>, 8> tr;
  std::size_t k = 0;
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    tr[k++] = {rule_day(r.start, y) * kSecsPerDay + r.start.time - r.std_east, true};
    tr[k++] = {rule_day(r.end, y) * kSecsPerDay + r.end.time - r.dst_east, false};
  }
  std::sort(tr.begin(), tr.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : (!x.second && y.second);
  });
  Period p{kSecMin, kSecMax, r.std_east, r.std_abbr};
  for (const auto& [at, into_dst] : tr) {
    if (at <= utc_sec) {
      p.begin = at;
      p.offset = into_dst ? r.dst_east : r.std_east;
      p.abbrev = into_dst ? r.dst_abbr : r.std_abbr;
    } else {
      p.end = at;
      break;
    }
  }
  return p;
}

// The offset period of a database zone at a UTC second; the abbreviation is
// written to `abbrev` when given.
Period named_period(const ZoneEntry& e, std::int64_t utc_sec, std::string* abbrev) {
  const Footer& f = footer_of(e);
  if (f.valid && utc_sec >= f.last && utc_sec < kSecLim) {
    Period p = footer_period(f.rule, utc_sec);
    p.begin = std::max(p.begin, f.last);
    if (abbrev) abbrev->assign(p.abbrev);
    return p;
  }
  const auto info = e.zone->get_info(date::sys_seconds{std::chrono::seconds{utc_sec}});
  if (abbrev) abbrev->assign(info.abbrev);
  std::int64_t end = info.end.time_since_epoch().count();
  if (f.valid && end > f.last && utc_sec < f.last) end = f.last;
  return {info.begin.time_since_epoch().count(), end, static_cast<std::int32_t>(info.offset.count()), {}};
}

std::int32_t named_offset(const ZoneEntry* e, std::int64_t utc_sec) {
  if (!e || !e->zone) return 0;
  return named_period(*e, utc_sec, nullptr).offset;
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
  if (const auto* n = named_if()) return named_offset(entry_of(n->handle), floor_div(ns, kNsPerSec));
  return 0;
}

CivilParts Tz::civil_parts(std::int64_t ns) const {
  return civil_of_local_sec(floor_div(ns, kNsPerSec) + offset_secs_at(ns));
}

std::optional<std::int64_t> Tz::wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                               std::uint32_t hour, std::uint32_t minute,
                                               std::uint32_t second, std::int64_t frac) const {
  TzCache cache(*this);
  return cache.wall_to_utc_ns(year, month, day, hour, minute, second, frac);
}

// ---- TzCache ----------------------------------------------------------------

TzCache::TzCache(const Tz& tz) : tz_(tz) {
  if (const auto* f = tz.fixed_if()) {
    kind_ = 1;
    fixed_ = f->secs;
  } else if (const auto* n = tz.named_if()) {
    kind_ = 2;
    entry_ = entry_of(n->handle);
    if (entry_ && !entry_->zone) entry_ = nullptr;
  }
}

std::int32_t TzCache::offset_at_sec(std::int64_t utc_sec) {
  if (kind_ == 0) return 0;
  if (kind_ == 1) return fixed_;
  if (utc_sec >= begin_ && utc_sec < end_) return offset_;
  if (!entry_) return 0;
  const Period p = named_period(*entry_, utc_sec, &abbrev_);
  // Keep the period's ends well inside int64 so later margin arithmetic is exact.
  begin_ = std::clamp<std::int64_t>(p.begin, -kSecLim, kSecLim);
  end_ = std::clamp<std::int64_t>(p.end, -kSecLim, kSecLim);
  offset_ = p.offset;
  if (!(utc_sec >= begin_ && utc_sec < end_)) {  // clamped away: do not cache
    begin_ = 1;
    end_ = 0;
  }
  return offset_;
}

std::string_view TzCache::abbrev_at_sec(std::int64_t utc_sec) {
  if (kind_ == 0) return {};
  if (kind_ == 1) {
    if (abbrev_.empty()) abbrev_ = tz_.name();
    return abbrev_;
  }
  if (!entry_) return {};
  if (!(utc_sec >= begin_ && utc_sec < end_)) {
    offset_at_sec(utc_sec);
    if (!(utc_sec >= begin_ && utc_sec < end_)) named_period(*entry_, utc_sec, &abbrev_);
  }
  return abbrev_;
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
  if (!entry_) return local_sec;
  if (local_sec <= -kSecLim || local_sec >= kSecLim) return std::nullopt;
  // Offsets lie within a day either way, so a candidate at least two days
  // inside the cached period cannot belong to any other period: the reading
  // is unique. Near the period's ends ask the database.
  constexpr std::int64_t margin = 2 * kSecsPerDay;
  if (begin_ < end_) {
    const std::int64_t u = local_sec - offset_;
    if (u - begin_ >= margin && end_ - u > margin) return u;
  }
  const auto li = entry_->zone->get_info(date::local_seconds{std::chrono::seconds{local_sec}});
  const Footer& f = footer_of(*entry_);
  if (!f.valid || local_sec < f.last - margin) {
    if (li.result != date::local_info::unique) return std::nullopt;
    const std::int64_t u = local_sec - li.first.offset.count();
    offset_at_sec(u);
    return u;
  }
  // Near or past the last listed transition the footer's rule decides: try
  // every offset that can be in force around the reading and keep those
  // that hold at the instant they give.
  const std::int64_t offsets[] = {li.first.offset.count(), li.second.offset.count(), f.rule.std_east,
                                  f.rule.has_dst ? f.rule.dst_east : f.rule.std_east};
  std::optional<std::int64_t> found;
  for (std::size_t k = 0; k < std::size(offsets); ++k) {
    if (k == 1 && li.result == date::local_info::unique) continue;
    const std::int64_t u = local_sec - offsets[k];
    if (offset_at_sec(u) != offsets[k] || u == found) continue;
    if (found) return std::nullopt;  // two instants: the reading repeats
    found = u;
  }
  if (found) offset_at_sec(*found);
  return found;
}

std::optional<std::int64_t> TzCache::wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                                    std::uint32_t hour, std::uint32_t minute,
                                                    std::uint32_t second, std::int64_t frac) {
  auto local = local_seconds_of(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  // The reading taken as UTC must fit before any zone is applied.
  auto w = datetime::ns_of_secs(*local, frac);
  if (!w) return std::nullopt;
  if (kind_ == 0) return w;
  if (kind_ == 1) return datetime::ns_of_secs(*local - fixed_, frac);
  auto u = local_sec_to_utc_sec(*local);
  if (!u) return std::nullopt;
  return datetime::ns_of_secs(*u, frac);
}

std::int64_t localize_wall_ns(std::int64_t wall_ns, TzCache& zone) {
  constexpr std::int64_t kSec = 1'000'000'000;
  std::int64_t sub = wall_ns % kSec;
  if (sub < 0) sub += kSec;
  const CivilParts p = Tz::naive().civil_parts(wall_ns);
  const std::optional<std::int64_t> at =
      zone.wall_to_utc_ns(static_cast<std::int32_t>(p.year), static_cast<std::uint32_t>(p.month),
                          static_cast<std::uint32_t>(p.day), static_cast<std::uint32_t>(p.hour),
                          static_cast<std::uint32_t>(p.minute), static_cast<std::uint32_t>(p.second));
  std::int64_t out = 0;
  if (!at || __builtin_add_overflow(*at, sub, &out)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "wall-clock %04lld-%02lld-%02lld %02lld:%02lld:%02lld does not exist in ",
                  static_cast<long long>(p.year), static_cast<long long>(p.month), static_cast<long long>(p.day),
                  static_cast<long long>(p.hour), static_cast<long long>(p.minute),
                  static_cast<long long>(p.second));
    throw PelmoError::value(buf + zone.tz().name() + " (or is DST-ambiguous)");
  }
  return out;
}

}  // namespace pelmo::core
