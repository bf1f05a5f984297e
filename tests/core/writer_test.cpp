// The result writer against a real store: which kinds replace, which add,
// and the name filter.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/result_writer.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_statement.h"
#include "sqlite_connection.h"

using kest::admin::latest_rows;

namespace {

class StubCollector : public OSZadirozarev {
 public:
  explicit StubCollector(std::string guid) { device_guid = std::move(guid); }
  bool collect() override { return true; }
  bool monitor_processes() override { return true; }
  bool monitor_services() override { return true; }
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(
        kest::admin::add_device(db, "127.0.0.8", "GNU/Linux", "u", "", "p", true, guid, err));
  }
  // All rows of one kind for the device (latest_rows shows the last batch).
  std::size_t rows(const std::string& kind) {
    const std::string sql = "SELECT count(*) FROM " + kind + " WHERE guid = ?1";
    kest::store::Stmt st = db.statement(sql.c_str());
    return st.text(1, guid).row() ? static_cast<std::size_t>(st.int_at(0)) : 0;
  }

  kest::test::TempStore store;
  Database db;
  std::string guid;
};

}  // namespace

TEST_F(WriterTest, EmptyCollectorStoresOneZeroVmStatAndKeepsOtherRows) {
  insertdb_cpustat(db, guid, "0", "50", "0");
  insertdb_topprocess(db, guid, "1", "init", "0", "8", "0", "0", "0", "0");
  StubCollector c(guid);
  write_statistics(db, c);
  EXPECT_EQ(rows("cpustat"), 1u);
  EXPECT_EQ(rows("topprocess"), 0u);  // always replaced, even by nothing
  ASSERT_EQ(rows("vmstat"), 1u);
  auto vm = latest_rows(db, guid, "vmstat");
  EXPECT_EQ(vm[0]["available_bytes"], "0");
  EXPECT_EQ(vm[0]["context_switches"], "0");
}

TEST_F(WriterTest, ReplacedKindsAndNameFilter) {
  insertdb_cpustat(db, guid, "0", "50", "0");
  insertdb_diskstat(db, guid, "C:", "1", "2", "30", "0");
  insertdb_partitioninfo(db, guid, "OLD", "sda9", "1");

  StubCollector c(guid);
  c.cpu_stats = {{"0", "10", "0"}, {"1", "20", "0"}};
  c.mem_stats = {{"25", "2000", "1500"}, {"30", "2000", "1400"}};
  c.disk_stats = {disk_stat_t{}};  // one default record: old rows go, none comes
  c.partitions = {
      {"SER1", "sda1", "40"}, {" ", "sda2", "50"}, {"", "sda3", "1"}, {"SER2", "sdb1", "60"}};
  c.network_stats = {{"10", "5", "6", "eth0"}};
  c.sensors = {{0, 0, "3000"}, {0, 1, ""}};
  c.vm_stat.counters[3] = 6000000000ULL;  // beyond 32 bits
  write_statistics(db, c);

  auto cpu = latest_rows(db, guid, "cpustat");
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu[1]["load"], "20");
  auto mem = latest_rows(db, guid, "memstat");
  ASSERT_EQ(mem.size(), 2u);  // both, in list order
  EXPECT_EQ(mem[0]["used_percent"], "25");
  EXPECT_EQ(mem[1]["free_mb"], "1400");
  EXPECT_EQ(rows("diskstat"), 0u);
  auto parts = latest_rows(db, guid, "partitioninfo");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["disk"], "SER1");
  EXPECT_EQ(parts[1]["partition"], "sdb1");
  auto net = latest_rows(db, guid, "networkstat");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0]["interface"], "eth0");
  EXPECT_EQ(net[0]["sent_bytes"], "5");
  EXPECT_EQ(net[0]["received_bytes"], "6");
  auto sensors = latest_rows(db, guid, "sensor_data");
  ASSERT_EQ(sensors.size(), 1u);  // the empty value is not stored
  EXPECT_EQ(sensors[0]["value"], "3000");
  EXPECT_EQ(latest_rows(db, guid, "vmstat")[0]["available_bytes"], "6000000000");
}

// A name the device reports twice is stored once, with the first record,
// and said once per device, kind and name, not at every job.
TEST_F(WriterTest, NameReportedTwiceIsStoredOnce) {
  StubCollector c(guid);
  c.ip_address = "127.0.0.8";
  c.cpu_stats = {{"0", "10", "0"}, {"0", "90", "0"}};
  c.network_stats = {{"10", "5", "6", "eth0"}, {"99", "1", "1", "eth0"}, {"1", "1", "1", "lo2"}};
  c.partitions = {{"SER1", "sda1", "40"}, {"SER1", "sda1", "90"}, {"SER1", "sda2", "10"}};
  disk_stat_t c_drive;
  c_drive.device = "C:";
  c_drive.used_percent = "30";
  disk_stat_t again = c_drive;
  again.used_percent = "80";
  c.disk_stats = {c_drive, again};
  c.removable_disks = {again};  // the fixed disk's name again
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    StubCollector copy(guid);
    copy.ip_address = c.ip_address;
    copy.cpu_stats = c.cpu_stats;
    copy.network_stats = c.network_stats;
    copy.partitions = c.partitions;
    copy.disk_stats = c.disk_stats;
    copy.removable_disks = c.removable_disks;
    testing::internal::CaptureStderr();
    write_statistics(db, copy);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), job == 0 ? 4 : 0) << said;
    if (job == 0) {
      EXPECT_NE(said.find("device 127.0.0.8 reported interface \"eth0\" more than once; the "
                          "first is kept"),
                std::string::npos)
          << said;
    }
    auto cpu = latest_rows(db, guid, "cpustat");
    ASSERT_EQ(cpu.size(), 1u);
    EXPECT_EQ(cpu[0]["load"], "10");
    auto net = latest_rows(db, guid, "networkstat");
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(net[0]["utilisation"], "10");
    auto parts = latest_rows(db, guid, "partitioninfo");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["used_percent"], "40");
    auto disks = latest_rows(db, guid, "diskstat");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]["used_percent"], "30");
  }
}

TEST_F(WriterTest, RemovableDisksAddUpWithoutDiskStats) {
  StubCollector c(guid);
  disk_stat_t usb;
  usb.device = "/dev/sdb1";
  usb.reads = usb.writes = "";
  usb.used_percent = "45";
  c.removable_disks = {usb};
  write_statistics(db, c);
  write_statistics(db, c);
  EXPECT_EQ(rows("diskstat"), 2u);  // added on every job, no delete between
  auto latest = latest_rows(db, guid, "diskstat");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]["used_percent"], "45");
}

// A transaction that cannot begin stores nothing: no row is written in
// autocommit, where a kind could be deleted without its replacement. Here
// another writer holds the store through both BEGIN attempts and lets go
// just after: the store is free again for the statements that follow.
TEST_F(WriterTest, NoRowOutsideATransaction) {
  insertdb_cpustat(db, guid, "0", "50", "0");
  struct Holder {
    sqlite3* other = nullptr;
    int busy_calls = 0;
  } holder;
  ASSERT_EQ(sqlite3_open(store.path().c_str(), &holder.other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder.other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Database writer;
    sqlite3_busy_handler(
        kest::store::sqlite_handle(writer.connection()),
        [](void* arg, int) {
          auto* h = static_cast<Holder*>(arg);
          if (++h->busy_calls == 2) sqlite3_exec(h->other, "COMMIT", nullptr, nullptr, nullptr);
          return 0;  // give up this attempt
        },
        &holder);
    StubCollector c(guid);
    c.ip_address = "192.0.2.7";
    c.cpu_stats = {{"0", "10", "0"}};
    testing::internal::CaptureStdout();
    write_statistics(writer, c);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Failed to store the statistics of device 192.0.2.7 (" + guid + "): ", 0),
              0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  }
  sqlite3_close(holder.other);
  EXPECT_EQ(holder.busy_calls, 2);
  auto cpu = latest_rows(db, guid, "cpustat");
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_EQ(cpu[0]["load"], "50");
  EXPECT_EQ(rows("vmstat"), 0u);
}
