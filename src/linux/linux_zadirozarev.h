// The collector for "GNU/Linux" devices: runs fixed shell command lines over
// SSH, parses their output into the base's record lists, and checks the
// device's watched processes and services.
//
// Ownership and threads: one object per job, used only by the worker thread
// that built it. It logs in once per job: the one session serves the cycle,
// every follow-up and both monitors, and is closed with the object. Nothing
// throws out of the bool operations; remote
// failures are reported as one line on standard output by open_session and
// run_command (and by collect for a failed command) and the job goes on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/os_zadirozarev.h"
#include "contracts/kest_ssh.h"
#include "contracts/kest_store.h"
#include "linux/parsers.h"

class LinuxZadirozarev : public OSZadirozarev {
 public:
  // Sets the identity members and `commands`, then fills ssh_dir_path and
  // ssh_aux_path through kest_get_ssh_dir_path. `ssh` serves every SSH call
  // of this object and must outlive it.
  LinuxZadirozarev(std::string guid, std::string ip, std::string user, std::string password,
                   SshApi& ssh = real_ssh_api());
  // Closes the job's session.
  ~LinuxZadirozarev() override;

  // One collection cycle on one session: runs `commands` in order and hands
  // each non-empty output to parse_output. Stops before the next command once
  // exit_flag is non-zero. Returns the result of the last run_command, or of
  // open_session when the login failed.
  bool collect() override;
  // Health rows for the device's watched processes; false only when the
  // login for the health checks failed.
  bool monitor_processes() override;
  // Status of the device's watched services, starting a stopped one once;
  // false when the login failed.
  bool monitor_services() override;

  // Creates a session handle into `session` (null when none can be made) and
  // logs in. On false the caller still owns the handle and must close it with
  // close_ssh_session (a null handle is fine).
  bool open_session(ssh_session& session);
  // Runs `command` on its own channel of `session`. True with the output
  // (at most 10239 bytes) in `output` when the command printed something.
  // False with `output` emptied when it printed nothing; false with `output`
  // untouched when the channel or the command failed (with a message).
  bool run_command(ssh_session session, const std::string& command, std::string& output);

  // Calls the parser that belongs to `command` (compared as a whole text with
  // the command lines of `commands`); does nothing for any other text.
  void parse_output(const std::string& command, const std::string& output);
  // The parsers. Their follow-up commands run on the job's session.
  void parse_cpu_usage(const std::string& output);
  void parse_memory_usage(const std::string& output);
  void parse_removable_disks(const std::string& output);
  void parse_network_usage(const std::string& output);
  void parse_partitions(const std::string& output);

  // Finds a new id for every watched process not marked alive: the first
  // process matching the record's name (a grep -P pattern) whose id no record
  // of `list` holds. Updates the store and `list`. Always true.
  // Watches by command line are matched against `processes` (pid and full
  // command line, when a watch by command line asked for the list and it
  // was read whole) at every poll, alive or not: their pid stays while it
  // still matches, moves to the first other match, and is marked gone (in
  // `gone`) when nothing matches. Without the list they stay as they were.
  bool refresh_process_ids(Database& db, const std::string& key,
                           std::vector<kest_process_monitor_t>& list,
                           const std::vector<kest::linux_text::process_args_t>* processes = nullptr,
                           std::vector<const kest_process_monitor_t*>* gone = nullptr);
  // True when no record of `list` has exactly `pid` as its pid.
  static bool is_unmonitored_pid(const std::vector<kest_process_monitor_t>& list,
                                 const std::string& pid);

  // The command lines of one cycle, in order (see linux_zadirozarev.cpp).
  std::vector<std::string> commands;

 private:
  // kOk: output; kEmpty: the command ran and printed nothing; kFailed: it
  // could not run (the job goes on, noted as partial); kEnded: the job is
  // over (time-out, lost connection, stop) and nothing more is sent.
  enum class RunResult { kOk, kEmpty, kFailed, kEnded };
  // The job's one SSH session: logged in on first use and used by every
  // command of the job (cycle, follow-ups, monitors), each command on a
  // channel of its own; closed with the collector. Null when the login
  // failed (not tried again in the job) or the job has ended.
  ssh_session job_session();
  // With `status`, also the command's exit status and first error line.
  // With `large`, an answer of up to that many bytes (a process list)
  // instead of the working buffer's.
  RunResult run(ssh_session session, const std::string& command, std::string& output,
                SshCommandStatus* status = nullptr, std::size_t large = 0);
  // The word that runs the tool `name` in a command line: its name where
  // the login's PATH finds it, or where the device could not be asked (the
  // designed line); its full path where only /usr/sbin or /sbin holds it;
  // nothing where the device lacks it. The device is asked once per job, on
  // first use, for all tools at once.
  std::optional<std::string> tool(const std::string& name);
  // True when the device was asked and has `name`.
  bool has_tool(const std::string& name);
  // One watched service: status check, a start when it is not running,
  // the second check; stores the state.
  void check_service(Database& db, std::string& name);
  // After the designed `command` (its result and output): the fallback
  // command for current hosts, when the designed one gave nothing usable.
  void run_fallback(ssh_session session, const std::string& command, RunResult designed,
                    const std::string& output);

  SshApi& ssh_;
  ssh_session session_ = nullptr;
  bool login_tried_ = false;
  bool tools_asked_ = false;
  // Tool name -> the word that runs it (nothing: the device lacks it); a
  // tool the device did not answer for is not in the map.
  std::map<std::string, std::optional<std::string>> tools_;
};
