#include "collect/shared.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "collect/os_zadirozarev.h"

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  for (const char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return text.size() > max ? out + "..." : out;
}

bool skip_option_like(const std::string& name, const char* what) {
  if (name.empty() || name.front() != '-') return false;
  say_lines(std::string("Skipping the watched ") + what + " \"" + printable(name) +
            "\": a name must not begin with \"-\"\n");
  return true;
}

bool first_time(const std::string& what) {
  static std::mutex mu;
  static std::set<std::string> said;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (said.size() >= 4096) said.clear();
  return said.insert(what).second;
}

void say_bound(const std::string& device_ip, const char* what, std::size_t count) {
  warn_line("kestresourcemon: device " + device_ip + " has " + std::to_string(count) + " watched " +
            what + "; only the first " + std::to_string(kMaxWatchesPerKind) + " are checked");
}

bool is_unwatched_pid(const std::vector<kest_process_monitor_t>& list, const std::string& pid) {
  return std::none_of(list.begin(), list.end(),
                      [&](const kest_process_monitor_t& r) { return r.pid == pid; });
}

void refresh_pid(Database& db, const std::string& key, std::vector<kest_process_monitor_t>& list,
                 kest_process_monitor_t& record, const std::vector<std::string>& ids) {
  if (std::find(ids.begin(), ids.end(), record.pid) != ids.end()) {
    setdb_processliveness(db, key, record.pid, record.name, "1");
    record.liveness = "1";
    return;
  }
  for (const std::string& id : ids) {
    if (!is_unwatched_pid(list, id)) continue;
    updatedb_processid(db, key, record.pid, record.name, "1", id);
    record.pid = id;
    record.liveness = "1";
    insertdb_processhealth(db, key, id, record.name, " ", " ", "1");
    return;
  }
}
