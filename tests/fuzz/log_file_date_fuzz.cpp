// The log pruning rules: a daily log file name that is read back prints as the same numbers, and
// the day number of a date never overflows silently: where it is given it matches the calendar
// (for real dates within std::chrono's years) and moves by one day per day.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "log/logger_internal.h"

namespace {

int64_t read64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void check_days(int64_t year, int64_t month, int64_t day) {
  using tessarin::logger::days_from_civil;
  const auto days = days_from_civil(year, month, day);
  if (!days) return;
  if (day < INT64_MAX) {
    if (const auto next = days_from_civil(year, month, day + 1)) FUZZ_CHECK(*next == *days + 1);
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year % 32768)),
                                         std::chrono::month(static_cast<unsigned>(month & 0xFF)),
                                         std::chrono::day(static_cast<unsigned>(day & 0xFF))};
  if (year >= -32767 && year <= 32767 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && date.ok())
    FUZZ_CHECK(*days == std::chrono::sys_days(date).time_since_epoch().count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (const auto date = tessarin::logger::parse_log_file_date(name)) {
    const std::string again = fmt::format("host-{}-{}-{}.log", date->year, date->month, date->day);
    FUZZ_CHECK(tessarin::logger::parse_log_file_date(again) == date);
    FUZZ_CHECK(date->year >= 0 && date->month >= 0 && date->day >= 0);
    check_days(date->year, date->month, date->day);
  }
  // Any three numbers as a date, straight from the bytes.
  if (size >= 24) check_days(read64(data), read64(data + 8), read64(data + 16));
  return 0;
}
