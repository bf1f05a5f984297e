// kestctl acts as the user the store's directory belongs to: run by root it
// becomes that user before it creates anything; run by anyone else it
// refuses, saying whom to run it as. Needs root and the unprivileged test
// account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness/process.h"
#include "harness/temp_store.h"
#include "platform/ssh_server.h"

using kest::test::run_program;
using kest::test::RunResult;

namespace {

const std::string kCtl = std::string(KEST_BIN_DIR) + "/kestctl";

#define REQUIRE_ACCOUNT()                                             \
  do {                                                                \
    std::string why;                                                  \
    if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why; \
  } while (0)

// A store directory in a private temporary directory that others may pass
// through (but not list), owned by `owner`, mode 0700.
std::string make_store_dir(const kest::test::TempDir& tmp, uid_t owner, gid_t group) {
  ::chmod(tmp.path().c_str(), 0711);
  const std::string dir = tmp.path() + "/state";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(::chown(dir.c_str(), owner, group), 0);
  return dir;
}

uid_t owner_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::vector<std::string> as_account(const passwd* pw, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// Root makes a store for the account that owns the directory: the store,
// its key file and the SSH directory are that account's, and the account
// can then use them itself. A directory of root's keeps root root.
TEST(KestctlOwner, RootCreatesTheStateAsTheDirectoryOwner) {
  REQUIRE_ACCOUNT();
  const passwd* pw = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(pw, nullptr);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"directory of the test account", pw->pw_uid, pw->pw_gid},
      {"directory of root", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempDir tmp;
    const std::string dir = make_store_dir(tmp, c.owner, c.group);
    const std::string path = dir + "/kest.db";
    const std::map<std::string, std::string> env{{"KEST_STORE", path}};
    RunResult added = run_program({kCtl, "device", "add", "--ip", "127.0.0.70", "--os", "linux",
                                   "--user", "ops", "--password-stdin"},
                                  env, "hunter2\n");
    ASSERT_EQ(added.status, 0) << added.err;
    RunResult ssh = run_program({kCtl, "config", "get", "ssh", "dir"}, env);
    ASSERT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_EQ(ssh.out, dir + "/ssh\n");
    ASSERT_TRUE(std::filesystem::exists(path));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(owner_of(entry.path()), c.owner) << entry.path();
    }
    EXPECT_EQ(owner_of(path + ".key"), c.owner);
    EXPECT_EQ(owner_of(dir + "/ssh"), c.owner);
    if (c.owner != 0) {
      RunResult own = run_program(as_account(pw, {kCtl, "device", "list", "--json"}), env);
      EXPECT_EQ(own.status, 0) << own.err;
      EXPECT_NE(own.out.find("127.0.0.70"), std::string::npos) << own.out;
    }
  }
}

// Anyone else is told whom to run kestctl as, and nothing is created or
// changed; a missing directory keeps its own message.
TEST(KestctlOwner, AnotherUserIsToldWhomToRunAs) {
  REQUIRE_ACCOUNT();
  const passwd* account = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(account, nullptr);
  const passwd* nobody_pw = getpwnam("nobody");
  ASSERT_NE(nobody_pw, nullptr);
  const passwd nobody = *nobody_pw;  // getpwnam's buffer is reused
  const passwd test_account = *getpwnam(kest::test::kSshTestUser);

  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    bool with_store;
    const passwd* runs_as;
    std::string message;  // {} stands for the store's path
  } cases[] = {
      {"store of the test account, run by nobody", test_account.pw_uid, test_account.pw_gid, true,
       &nobody, "kestctl: the store {} belongs to kesttest; run kestctl as kesttest or as root\n"},
      {"no store yet, run by nobody", test_account.pw_uid, test_account.pw_gid, false, &nobody,
       "kestctl: the store {} belongs to kesttest; run kestctl as kesttest or as root\n"},
      {"store of root, run by the test account", 0, 0, true, &test_account,
       "kestctl: the store {} belongs to root; run kestctl as root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempDir tmp;
    const std::string dir = make_store_dir(tmp, 0, 0);
    const std::string path = dir + "/kest.db";
    const std::map<std::string, std::string> env{{"KEST_STORE", path}};
    if (c.with_store) {
      ASSERT_EQ(
          run_program({kCtl, "config", "set", "kestresourcemon", "pollintv", "30"}, env).status, 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      ASSERT_EQ(::chown(entry.path().c_str(), c.owner, c.group), 0);
    }
    const std::string before = c.with_store ? kest::test::read_file(path) : "";
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, path);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kCtl, "config", "set", "kestresourcemon", "pollintv", "7"},
             {kCtl, "status"},
             {kCtl, "device", "add", "--ip", "127.0.0.71", "--os", "linux"}}) {
      RunResult r = run_program(as_account(c.runs_as, args), env);
      EXPECT_EQ(r.status, 1) << args[1];
      EXPECT_EQ(r.err, expected) << args[1];
      EXPECT_EQ(r.out, "") << args[1];
    }
    if (c.with_store) {
      EXPECT_EQ(kest::test::read_file(path), before);
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
  }

  RunResult missing = run_program(as_account(&nobody, {kCtl, "status"}),
                                  {{"KEST_STORE", "/nonexistent-dir/kest.db"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("store /nonexistent-dir/kest.db: directory /nonexistent-dir does not "
                             "exist"),
            std::string::npos)
      << missing.err;
}

// What an earlier run as root left in the directory of the test account is
// named with its owner and the cure, rather than "unable to open".
TEST(KestctlOwner, FilesLeftByAnotherUserAreNamed) {
  REQUIRE_ACCOUNT();
  const passwd* pw = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(pw, nullptr);
  kest::test::TempDir tmp;
  const std::string dir = make_store_dir(tmp, 0, 0);
  const std::string path = dir + "/kest.db";
  const std::map<std::string, std::string> env{{"KEST_STORE", path}};
  ASSERT_EQ(run_program({kCtl, "config", "set", "kestresourcemon", "pollintv", "30"}, env).status,
            0);
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);  // the store file stays root's
  const std::string before = kest::test::read_file(path);
  RunResult r = run_program({kCtl, "config", "set", "kestresourcemon", "pollintv", "7"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestctl: " + path +
                       " belongs to root, not to kesttest that owns its directory; make it "
                       "kesttest's (chown kesttest " +
                       path + ")\n");
  EXPECT_EQ(kest::test::read_file(path), before);
}
