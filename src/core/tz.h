#pragma once
// Tz: the time zone of datetime indexes, timestamps and datetime series.
//
// Instants are always UTC nanoseconds; a zone only decides how an instant
// reads on a wall clock and how a wall-clock reading becomes an instant.
// Named zones come from the IANA database (date/tz.h over the system
// zoneinfo); every database name, alias or canonical, is its own zone with
// its own name and handle, so "US/Eastern" stays "US/Eastern".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace date {
class time_zone;
}

namespace pelmo::core {

namespace detail {
struct ZoneEntry;
}

// The wall-clock reading of an instant; whole seconds only.
struct CivilParts {
  std::int64_t year = 1970;  // proleptic Gregorian
  std::int64_t month = 1;    // 1-12
  std::int64_t day = 1;      // 1-31
  std::int64_t hour = 0;     // 0-23
  std::int64_t minute = 0;   // 0-59
  std::int64_t second = 0;   // 0-59
  friend bool operator==(const CivilParts&, const CivilParts&) = default;
};

class Tz {
 public:
  struct Naive {
    friend bool operator==(const Naive&, const Naive&) = default;
  };
  struct Utc {
    friend bool operator==(const Utc&, const Utc&) = default;
  };
  struct Fixed {
    std::int32_t secs = 0;  // seconds east of UTC
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Named {
    std::uint16_t handle = 0;  // index into the process-wide zone name table
    friend bool operator==(const Named&, const Named&) = default;
  };
  using Variant = std::variant<Naive, Utc, Fixed, Named>;

  Tz() = default;  // Naive
  Tz(Variant v) : v_(v) {}

  static Tz naive() noexcept { return Tz(Naive{}); }
  static Tz utc() noexcept { return Tz(Utc{}); }
  // Any number of seconds; a zero offset stays a zero Fixed here (only
  // `parse` folds it into Utc).
  static Tz fixed(std::int32_t secs) noexcept { return Tz(Fixed{secs}); }
  // The database zone of exactly this name (case-sensitive), if any.
  static std::optional<Tz> named(std::string_view name);

  // User zone text: "UTC"/"Z", "+hh:mm"-style offsets, or a database name.
  // Throws PelmoError (Value) for empty and unknown texts.
  static Tz parse(std::string_view text);

  const Variant& variant() const noexcept { return v_; }
  bool is_naive() const noexcept { return std::holds_alternative<Naive>(v_); }
  bool is_utc() const noexcept { return std::holds_alternative<Utc>(v_); }
  const Fixed* fixed_if() const noexcept { return std::get_if<Fixed>(&v_); }
  const Named* named_if() const noexcept { return std::get_if<Named>(&v_); }
  // The database zone of a Named zone; null for the other variants. Its own
  // readings stop at the last transition the zone file lists: use Tz's and
  // TzCache's operations for offsets.
  const date::time_zone* db_zone() const noexcept;

  // "naive", "UTC", "+08:00" or the database name.
  std::string name() const;
  // Seconds east of UTC in force at the instant.
  std::int32_t offset_secs_at(std::int64_t ns) const;
  // The wall-clock reading of the instant (seconds floored).
  CivilParts civil_parts(std::int64_t ns) const;
  // The instant of a wall-clock reading (`frac` nanoseconds, in [0, 1e9),
  // past its second); nothing for an invalid date or time, a reading outside
  // the nanosecond range, or a wall time that the zone skips or repeats.
  std::optional<std::int64_t> wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                             std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                             std::int64_t frac = 0) const;

  friend bool operator==(const Tz&, const Tz&) = default;

 private:
  Variant v_{Naive{}};
};

// Per-conversion view of a zone for loops over many instants: the same
// results as Tz's operations, but a named zone keeps the offset period of the
// last lookup, so runs of nearby instants skip the database search.
class TzCache {
 public:
  explicit TzCache(const Tz& tz);

  const Tz& tz() const noexcept { return tz_; }
  std::int32_t offset_secs_at(std::int64_t ns);
  // Offset at a UTC second.
  std::int32_t offset_at_sec(std::int64_t utc_sec);
  // The zone's abbreviation in force at a UTC second ("EST", "+0530");
  // empty for Naive, "UTC" for Utc, the offset text for Fixed. Valid until
  // the next call on this cache.
  std::string_view abbrev_at_sec(std::int64_t utc_sec);
  CivilParts civil_parts(std::int64_t ns);
  // A wall reading given as seconds since 1970-01-01 00:00:00 local; the
  // UTC second, or nothing when the zone skips or repeats it.
  std::optional<std::int64_t> local_sec_to_utc_sec(std::int64_t local_sec);
  std::optional<std::int64_t> wall_to_utc_ns(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                             std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                             std::int64_t frac = 0);

 private:
  Tz tz_;
  int kind_ = 0;  // 0 no shift, 1 fixed, 2 named
  std::int32_t fixed_ = 0;
  const detail::ZoneEntry* entry_ = nullptr;
  // The cached offset period [begin, end) in UTC seconds.
  std::int64_t begin_ = 1;
  std::int64_t end_ = 0;
  std::int32_t offset_ = 0;
  std::string abbrev_;
};

// The instant of a naive reading (a wall-clock time held as if it were UTC
// nanoseconds) placed in the cache's zone. Refused with Value "wall-clock
// {time} does not exist in {zone} (or is DST-ambiguous)" when the zone skips
// or repeats that time, or the instant leaves the nanosecond range.
std::int64_t localize_wall_ns(std::int64_t wall_ns, TzCache& zone);

}  // namespace pelmo::core
