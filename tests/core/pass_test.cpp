// The bookkeeping of a scheduler pass: how long it took (from its start
// until every job it queued had ended), how many devices it polled and
// passed over, what is stored and said when it overran its interval; and
// the "workers" setting's values.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Zadirozarev.h"
#include "collect/exit_flag.h"
#include "core/jobs.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

namespace {

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> now{1000};
  PassTracker::Clock fn() {
    return [this] { return now.load(); };
  }
};

}  // namespace

TEST(PassTracker, PassThatQueuedNothingCompletesWhenQueueingEnds) {
  FakeClock clock;
  PassTracker passes(clock.fn());
  const std::uint64_t pass = passes.begin(1700000000000, 15);
  EXPECT_NE(pass, 0u);
  clock.now += 7;
  auto done = passes.queued_all(pass, 0, 3);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->started_ms, 1700000000000);
  EXPECT_EQ(done->duration_ms, 7);
  EXPECT_EQ(done->polled, 0);
  EXPECT_EQ(done->skipped, 3);
  EXPECT_EQ(done->interval_s, 15);
  EXPECT_EQ(passes.open_passes(), 0u);
}

// The pass ends with its last job, not when the scheduler has queued it
// and not with its first job; its figures are handed out once.
TEST(PassTracker, PassEndsWithItsLastJobWhicheverOrder) {
  struct Case {
    const char* name;
    int ended_before_queued_all;  // jobs of the 3 that end while still queueing
  } cases[] = {
      {"all end after queueing", 0}, {"one ends while queueing", 1}, {"all end while queueing", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PassTracker passes(clock.fn());
    const std::uint64_t pass = passes.begin(5, 1);
    int ended = 0;
    for (; ended < c.ended_before_queued_all; ++ended) {
      clock.now += 100;
      EXPECT_FALSE(passes.job_ended(pass).has_value());
    }
    clock.now += 100;
    auto done = passes.queued_all(pass, 3, 1);
    EXPECT_EQ(done.has_value(), ended == 3);
    for (; ended < 3; ++ended) {
      clock.now += 1000;
      done = passes.job_ended(pass);
      EXPECT_EQ(done.has_value(), ended == 2);
    }
    ASSERT_TRUE(done.has_value());
    const std::int64_t expected =
        c.ended_before_queued_all * 100 + 100 + (3 - c.ended_before_queued_all) * 1000;
    EXPECT_EQ(done->duration_ms, expected);
    EXPECT_EQ(done->polled, 3);
    EXPECT_EQ(done->skipped, 1);
    EXPECT_EQ(done->overran(), expected > 1000);
    EXPECT_FALSE(passes.job_ended(pass).has_value());  // handed out once
    EXPECT_EQ(passes.open_passes(), 0u);
  }
}

// A pass still running when the next begins is completed when its own
// jobs end; the next one does not wait for it, nor it for the next.
TEST(PassTracker, OverlappingPassesEachKeepTheirOwnFigures) {
  FakeClock clock;
  PassTracker passes(clock.fn());
  const std::uint64_t slow = passes.begin(0, 1);
  EXPECT_FALSE(passes.queued_all(slow, 2, 0).has_value());
  EXPECT_FALSE(passes.job_ended(slow).has_value());
  clock.now += 1000;
  const std::uint64_t next = passes.begin(1000, 1);
  EXPECT_NE(next, slow);
  EXPECT_FALSE(passes.queued_all(next, 1, 1).has_value());
  clock.now += 200;
  auto quick = passes.job_ended(next);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->duration_ms, 200);
  EXPECT_FALSE(quick->overran());
  EXPECT_EQ(passes.open_passes(), 1u);
  clock.now += 2000;
  auto late = passes.job_ended(slow);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->duration_ms, 3200);
  EXPECT_TRUE(late->overran());
  EXPECT_EQ(late->polled, 2);
  // Jobs of no pass, or of one already handed out, change nothing.
  EXPECT_FALSE(passes.job_ended(0).has_value());
  EXPECT_FALSE(passes.job_ended(slow).has_value());
  EXPECT_EQ(passes.open_passes(), 0u);
}

TEST(PassTracker, OverrunIsLongerThanTheInterval) {
  PassFigures f;
  f.interval_s = 15;
  f.duration_ms = 15000;
  EXPECT_FALSE(f.overran());
  f.duration_ms = 15001;
  EXPECT_TRUE(f.overran());
}

TEST(PassTracker, OverrunMessage) {
  PassFigures f;
  f.interval_s = 15;
  f.duration_ms = 23400;
  f.polled = 12;
  f.skipped = 3;
  EXPECT_EQ(pass_overrun_message(f),
            "kestresourcemon: the pass of 12 devices took 23.4 s, longer than the poll interval "
            "of 15 s; 3 devices were passed over");
  f.polled = 1;
  f.skipped = 1;
  EXPECT_EQ(pass_overrun_message(f),
            "kestresourcemon: the pass of 1 device took 23.4 s, longer than the poll interval of "
            "15 s; 1 device was passed over");
}

// Many passes, jobs ended by several worker threads while the scheduler
// goes on: every pass is completed exactly once, with its own counts.
TEST(PassTracker, ConcurrentWorkersCompleteEveryPassOnce) {
  PassTracker passes;
  InFlightDevices in_flight;
  QRT_MessageQueue queue(50);
  std::mutex mu;
  std::vector<PassFigures> completed;  // guarded by mu
  auto keep = [&](std::optional<PassFigures> f) {
    if (!f) return;
    std::lock_guard<std::mutex> lock(mu);
    completed.push_back(*f);
  };
  struct Body : QRT_Threadable {
    QRT_MessageQueue* queue;
    InFlightDevices* in_flight;
    PassTracker* passes;
    std::function<void(std::optional<PassFigures>)> keep;
    void execute() override {
      while (auto id = queue->wait_dequeue()) keep(passes->job_ended(in_flight->remove(*id)));
    }
  } body;
  body.queue = &queue;
  body.in_flight = &in_flight;
  body.passes = &passes;
  body.keep = keep;
  constexpr int kPasses = 200;
  constexpr int kDevices = 8;
  {
    QRT_TaskPool pool(4, &body);
    for (int p = 0; p < kPasses; ++p) {
      const std::uint64_t pass = passes.begin(p, 1);
      int queued = 0, skipped = 0;
      for (int d = 0; d < kDevices; ++d) {
        const std::string id = "device-" + std::to_string(d);
        if (!in_flight.try_add(id, pass)) {
          ++skipped;
          continue;
        }
        ASSERT_TRUE(queue.enqueue(id));
        ++queued;
      }
      keep(passes.queued_all(pass, queued, skipped));
    }
    ASSERT_TRUE(kest::test::wait_until([&] { return passes.open_passes() == 0; },
                                       std::chrono::seconds(60)));
    queue.close();
  }
  ASSERT_EQ(completed.size(), static_cast<std::size_t>(kPasses));
  std::set<std::int64_t> starts;
  int polled = 0, skipped = 0;
  for (const auto& f : completed) {
    starts.insert(f.started_ms);
    EXPECT_EQ(f.polled + f.skipped, kDevices);
    polled += f.polled;
    skipped += f.skipped;
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(kPasses));
  EXPECT_EQ(polled + skipped, kPasses * kDevices);
}

// enqueue_pass tags each queued device with its pass; the worker's remove()
// gives it back; report_pass stores the figures and says an overrun once.
class PassReportTest : public ::testing::Test {
 protected:
  void TearDown() override { exit_flag.store(0); }
  kest::test::TempStore store;
  Database db;
};

TEST_F(PassReportTest, QueuedDevicesCarryTheirPass) {
  std::string a, b, err;
  ASSERT_TRUE(kest::admin::add_device(db, "127.0.3.1", "GNU/Linux", "u", "", "p", true, a, err));
  ASSERT_TRUE(kest::admin::add_device(db, "127.0.3.2", "GNU/Linux", "u", "", "p", true, b, err));
  QRT_MessageQueue q(50);
  InFlightDevices in_flight;
  ASSERT_TRUE(in_flight.try_add(b, 41));  // still in flight from pass 41
  const PassResult r = enqueue_pass(db, {a, b}, q, in_flight, 42);
  EXPECT_EQ(r.queued, 1);
  EXPECT_EQ(r.skipped, std::vector<std::string>{b});
  EXPECT_EQ(q.dequeue(), a);
  EXPECT_EQ(in_flight.remove(a), 42u);
  EXPECT_EQ(in_flight.remove(b), 41u);
  EXPECT_EQ(in_flight.remove(b), 0u);  // no longer in flight
}

TEST_F(PassReportTest, StoredAndOverrunSaidOnce) {
  PassFigures quick{1700000000000, 900, 4, 0, 1};
  testing::internal::CaptureStderr();
  report_pass(db, quick);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  kest::admin::DaemonState s = kest::admin::daemon_state(db);
  EXPECT_EQ(s.last_pass_at_ms, 1700000000000);
  EXPECT_EQ(s.last_pass_duration_ms, 900);
  EXPECT_EQ(s.last_pass_polled, 4);
  EXPECT_EQ(s.last_pass_skipped, 0);
  EXPECT_EQ(s.last_pass_pollintv, 1);
  EXPECT_EQ(s.overruns, 0);
  EXPECT_EQ(s.last_overrun_at_ms, 0);

  PassFigures slow{1700000001000, 3400, 2, 5, 1};
  testing::internal::CaptureStderr();
  report_pass(db, slow);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestresourcemon: the pass of 2 devices took 3.4 s, longer than the poll interval of "
            "1 s; 5 devices were passed over\n");
  s = kest::admin::daemon_state(db);
  EXPECT_EQ(s.last_pass_at_ms, 1700000001000);
  EXPECT_EQ(s.last_pass_duration_ms, 3400);
  EXPECT_EQ(s.last_pass_polled, 2);
  EXPECT_EQ(s.last_pass_skipped, 5);
  EXPECT_EQ(s.overruns, 1);
  EXPECT_EQ(s.last_overrun_at_ms, 1700000001000);
  EXPECT_EQ(s.last_overrun_duration_ms, 3400);

  // A pass completed by jobs a stop cut short measures nothing.
  exit_flag.store(1);
  testing::internal::CaptureStderr();
  report_pass(db, PassFigures{1700000002000, 9000, 1, 0, 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kest::admin::daemon_state(db).last_pass_at_ms, 1700000001000);
  EXPECT_EQ(kest::admin::daemon_state(db).overruns, 1);
}

TEST(WorkersSetting, WholeNumbersFromOneToAThousand) {
  struct Case {
    const char* value;
    std::optional<unsigned> count;
  } cases[] = {
      {"10", 10u}, {"1", 1u},    {"1000", 1000u},    {"0010", 10u},
      {"0", {}},   {"1001", {}}, {"4294967306", {}}, {"", {}},
      {"-5", {}},  {"+5", {}},   {" 5", {}},         {"5 ", {}},
      {"5.0", {}}, {"1e3", {}},  {"ten", {}},        {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_worker_count(c.value), c.count) << '"' << c.value << '"';
  }
}
