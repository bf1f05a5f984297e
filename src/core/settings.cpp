// Values of the daemon's own settings, apart from the daemon object so
// that they can be checked without it.
#include "Zadirozarev.h"
#include "kest_settings.h"

std::optional<unsigned> parse_worker_count(const std::string& value) {
  const std::optional<long> v = kest::settings::parse_whole(value, 1, kMaxWorkerCount);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}
