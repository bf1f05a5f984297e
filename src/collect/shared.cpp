/*
 * Holds the helpers the collectors share. DeviceNameScope sets two thread-local strings that
 * device_label reads, so a label belongs to the job on its own thread and is cleared when the
 * scope ends. first_time keeps one mutex-guarded set for the whole process, which skip_option_like
 * and keep_watch_bound use to say a message loudly once. refresh_pid writes the store before it
 * changes the record in memory.
 */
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
  // Bytes 0x80 and above fail one of the two tests whether char is signed or not, so each becomes
  // '?'; a 250-byte text with max 200 gives 200 bytes and "...".
  for (const char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return text.size() > max ? out + "..." : out;
}

namespace {
thread_local std::string t_named_ip;
thread_local std::string t_name;
}  // namespace

std::string device_label(const std::string& ip) {
  // The name is used only for the address the scope named, so a message about another device on
  // the same thread shows just that device's address.
  if (t_name.empty() || ip != t_named_ip) return ip;
  return printable(t_name, 64) + " (" + ip + ")";
}

DeviceNameScope::DeviceNameScope(const std::string& ip, const std::string& name) {
  t_named_ip = ip;
  t_name = name;
}

DeviceNameScope::~DeviceNameScope() {
  t_named_ip.clear();
  t_name.clear();
}

bool skip_option_like(const std::string& name, const char* what, const std::string& device_ip) {
  if (name.empty() || name.front() != '-') return false;
  // The key joins device, kind and name with line ends, so each skipped name is at warning once
  // and at debug after.
  const bool first = first_time("skip\n" + device_ip + '\n' + what + '\n' + name);
  say_lines(std::string("Skipping the watched ") + what + " \"" + printable(name) +
                "\" of device " + device_label(device_ip) + ": a name must not begin with \"-\"\n",
            first ? kest::journal::Priority::kWarning : kest::journal::Priority::kDebug);
  return true;
}

bool first_time(const std::string& what) {
  static std::mutex mu;
  static std::set<std::string> said;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  // Clearing the whole set at 4096 entries bounds its memory; every earlier key then counts as new
  // again, so its message may be said at warning once more.
  if (said.size() >= 4096) said.clear();
  return said.insert(what).second;
}

void say_bound(const std::string& device_ip, const char* what, std::size_t count) {
  warn_line("kestresourcemon: device " + device_label(device_ip) + " has " + std::to_string(count) +
            " watched " + what + "; only the first " + std::to_string(kMaxWatchesPerKind) +
            " are checked");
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
  // Ids another record already watches are passed over; when every id is taken, the record and the
  // store stay as they were.
  for (const std::string& id : ids) {
    if (!is_unwatched_pid(list, id)) continue;
    updatedb_processid(db, key, record.pid, record.name, "1", id);
    record.pid = id;
    record.liveness = "1";
    insertdb_processhealth(db, key, id, record.name, " ", " ", "1");
    return;
  }
}

std::string checked_hostname(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Example: "  web1\n" trims to "web1" and is kept, while "web 1" holds a blank and gives "".
  if (text.empty() || text.size() > 253) return "";
  for (const unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return "";
  }
  return std::string(text);
}
