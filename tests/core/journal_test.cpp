// The daemon's lines in the journal: the priority prefix (and the bytes
// left as they are without the journal), and a failure that repeats every
// poll said when it starts and when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "collect/shared.h"
#include "contracts/kest_journal.h"
#include "core/jobs.h"
#include "harness/temp_store.h"

using kest::journal::Priority;

namespace {

constexpr Priority kAll[] = {Priority::kErr, Priority::kWarning, Priority::kNotice, Priority::kInfo,
                             Priority::kDebug};

// JOURNAL_STREAM's value for the file `fd` is open on.
std::string stream_id(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

TEST(JournalLines, WithoutTheJournalTheBytesStayAsTheyAre) {
  for (const char* text : {"", "open_ssh_session failed \n",
                           "\n Partition id = C:\n Disk id = 0\n Partition load = 12", "a\n\nb\n",
                           "<4>already a prefix\n", "no line end"}) {
    for (const Priority p : kAll) EXPECT_EQ(kest::journal::render(text, p, false), text);
  }
}

TEST(JournalLines, InTheJournalEveryLineCarriesItsPriority) {
  struct Case {
    const char* text;
    Priority priority;
    const char* written;
  } cases[] = {
      {"open_ssh_session failed \n", Priority::kWarning, "<4>open_ssh_session failed \n"},
      {"Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n", Priority::kDebug,
       "<7>Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n"},
      {"sighandler sending quit message...\n", Priority::kInfo,
       "<6>sighandler sending quit message...\n"},
      {"kestresourcemon: device 192.0.2.7: polls again after 2 failed polls (unreachable)\n",
       Priority::kNotice,
       "<5>kestresourcemon: device 192.0.2.7: polls again after 2 failed polls (unreachable)\n"},
      {"kestresourcemon: cannot open the store\n", Priority::kErr,
       "<3>kestresourcemon: cannot open the store\n"},
      // Lines that begin with a line end and one without its own: blank
      // lines are left out, the last line is ended.
      {"\n Partition id = C:\n Disk id = 0\n Partition load = 12", Priority::kDebug,
       "<7> Partition id = C:\n<7> Disk id = 0\n<7> Partition load = 12\n"},
      {"\nNo instance of the process found...\nError: \n", Priority::kNotice,
       "<5>No instance of the process found...\n<5>Error: \n"},
      {"", Priority::kWarning, ""},
      {"\n\n", Priority::kWarning, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kest::journal::render(c.text, c.priority, true), c.written) << c.text;
  }
}

TEST(JournalLines, JournalStreamNamesOneFile) {
  kest::test::TempDir dir;
  const int a = ::open((dir.path() + "/a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((dir.path() + "/b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string id = stream_id(a);
  const std::string device = id.substr(0, id.find(':'));
  const std::string inode = id.substr(id.find(':') + 1);
  EXPECT_TRUE(kest::journal::names_stream(id, a));
  EXPECT_FALSE(kest::journal::names_stream(id, b));
  EXPECT_FALSE(kest::journal::names_stream(id, -1));
  for (const std::string& bad :
       {std::string(), std::string(":"), device, device + ":", ":" + inode, " " + id, id + " ",
        id + ":0", "+" + id, "-" + id, device + ":x" + inode}) {
    EXPECT_FALSE(kest::journal::names_stream(bad, a)) << bad;
  }
  ::close(a);
  ::close(b);
}

// Each stream is looked at apart (here standard output is the journal and
// standard error a file), once, when detect() is called; before that no
// stream counts as the journal. In a child process: detection is once per
// process.
TEST(JournalLines, EachStreamIsTheJournalOnlyWhenJournalStreamNamesIt) {
  kest::test::TempDir dir;
  const std::string journal = dir.path() + "/journal";
  const std::string file = dir.path() + "/file";
  const int j = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(j, 0);
  ASSERT_GE(f, 0);
  const std::string id = stream_id(j);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::dup2(j, STDOUT_FILENO);
    ::dup2(f, STDERR_FILENO);
    ::setenv("JOURNAL_STREAM", id.c_str(), 1);
    kest::journal::write_stdout("before\n", Priority::kWarning);
    kest::journal::detect();
    kest::journal::write_stdout("out\n", Priority::kDebug);
    kest::journal::write_stderr("err\n", Priority::kWarning);
    ::_exit(kest::journal::stdout_is_journal() && !kest::journal::stderr_is_journal() ? 0 : 1);
  }
  ::close(j);
  ::close(f);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kest::test::read_file(journal), "before\n<7>out\n");
  EXPECT_EQ(kest::test::read_file(file), "err\n");
}

TEST(FailureStreaks, SaidWhenItStartsWhenItChangesAndWhenItEndsWithTheCount) {
  const char* kDevice = "kestresourcemon: device 192.0.2.7: ";
  struct Step {
    PollFailure failure;
    const char* text;
    const char* said;  // after kDevice; nullptr: nothing
    Priority priority;
  } steps[] = {
      {PollFailure::kNone, "", nullptr, Priority::kDebug},
      {PollFailure::kUnreachable, "unreachable", "unreachable (first failed poll)",
       Priority::kWarning},
      {PollFailure::kUnreachable, "unreachable", nullptr, Priority::kDebug},
      {PollFailure::kUnreachable, "unreachable", nullptr, Priority::kDebug},
      {PollFailure::kLoginRefused, "login refused",
       "login refused (failed poll 4, was unreachable)", Priority::kWarning},
      {PollFailure::kLoginRefused, "login refused", nullptr, Priority::kDebug},
      {PollFailure::kNone, "", "polls again after 5 failed polls (login refused)",
       Priority::kNotice},
      {PollFailure::kNone, "", nullptr, Priority::kDebug},
      // Another partial poll with other details is the same failure.
      {PollFailure::kPartial, "partial: hdparm not found",
       "partial: hdparm not found (first failed poll)", Priority::kWarning},
      {PollFailure::kPartial, "partial: ethtool not found", nullptr, Priority::kDebug},
      {PollFailure::kNone, "", "polls again after 2 failed polls (partial: ethtool not found)",
       Priority::kNotice},
      {PollFailure::kTimeout, "time-out", "time-out (first failed poll)", Priority::kWarning},
      {PollFailure::kNone, "", "polls again after 1 failed poll (time-out)", Priority::kNotice},
  };
  FailureStreaks streaks;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    // Another device's polls change nothing for this one.
    EXPECT_FALSE(streaks.poll_ended("other", "192.0.2.8", PollFailure::kNone, ""));
    const auto said = streaks.poll_ended("guid-7", "192.0.2.7", step.failure, step.text);
    ASSERT_EQ(said.has_value(), step.said != nullptr);
    if (said) {
      EXPECT_EQ(said->text, std::string(kDevice) + step.said);
      EXPECT_EQ(said->priority, step.priority);
    }
    EXPECT_EQ(streaks.failing("guid-7"), step.failure != PollFailure::kNone);
    EXPECT_FALSE(streaks.failing("other"));
  }
}

// Within a repeat scope a device's failure is said at debug, on that
// thread only.
TEST(FailureStreaks, RepeatScopeLowersFailuresOfItsThreadToDebug) {
  EXPECT_EQ(kest::journal::failure_priority(), Priority::kWarning);
  {
    const kest::journal::RepeatScope repeat(true);
    EXPECT_EQ(kest::journal::failure_priority(), Priority::kDebug);
    Priority other = Priority::kDebug;
    std::thread([&] { other = kest::journal::failure_priority(); }).join();
    EXPECT_EQ(other, Priority::kWarning);
    {
      const kest::journal::RepeatScope first(false);
      EXPECT_EQ(kest::journal::failure_priority(), Priority::kWarning);
    }
    EXPECT_EQ(kest::journal::failure_priority(), Priority::kDebug);
  }
  EXPECT_EQ(kest::journal::failure_priority(), Priority::kWarning);
}

// The daemon's own lines name a device by its name and address, on the
// job's thread and only for the job's device.
TEST(DeviceLabel, NameAndAddressInTheJobOnly) {
  EXPECT_EQ(device_label("192.0.2.7"), "192.0.2.7");
  {
    const DeviceNameScope named("192.0.2.7", "web1\x1b");
    EXPECT_EQ(device_label("192.0.2.7"), "web1? (192.0.2.7)");
    EXPECT_EQ(device_label("192.0.2.8"), "192.0.2.8");
    std::thread([] { EXPECT_EQ(device_label("192.0.2.7"), "192.0.2.7"); }).join();
  }
  EXPECT_EQ(device_label("192.0.2.7"), "192.0.2.7");
  const DeviceNameScope unnamed("192.0.2.7", "");
  EXPECT_EQ(device_label("192.0.2.7"), "192.0.2.7");
}
