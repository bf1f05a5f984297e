// Values of the daemon's own settings, apart from the daemon object so
// that they can be checked without it.
#include <charconv>

#include "Zadirozarev.h"

std::optional<unsigned> parse_worker_count(const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (v < 1 || v > kMaxWorkerCount) return std::nullopt;
  return v;
}
