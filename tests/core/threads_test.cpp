// The queue and sleep that the scheduler and the ten workers meet in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "contracts/qrt_thread.h"

using namespace std::chrono_literals;

TEST(MessageQueue, EachMessageToExactlyOneConsumerInOrder) {
  QRT_MessageQueue q(50);
  constexpr int kMessages = 2000;
  std::mutex mu;
  std::vector<std::vector<int>> seen(10);
  struct Body : QRT_Threadable {
    QRT_MessageQueue* q;
    std::mutex* mu;
    std::vector<std::vector<int>>* seen;
    std::atomic<int> next_slot{0};
    void execute() override {
      int slot = next_slot++;
      while (auto m = q->wait_dequeue()) {
        std::lock_guard<std::mutex> l(*mu);
        (*seen)[slot].push_back(std::stoi(*m));
      }
    }
  } body;
  body.q = &q;
  body.mu = &mu;
  body.seen = &seen;
  {
    QRT_TaskPool pool(10, &body);
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(q.enqueue(std::to_string(i)));
    // Wait for the consumers to drain, then close so the pool can join.
    while (q.size() != 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    q.close();
  }
  std::set<int> all;
  for (const auto& v : seen) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);  // FIFO per consumer
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMessages));
}

TEST(MessageQueue, FullQueueBlocksTheProducerUntilSpace) {
  QRT_MessageQueue q(2);
  q.enqueue("a");
  q.enqueue("b");
  std::atomic<bool> third_in{false};
  std::thread producer([&] {
    q.enqueue("c");
    third_in = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_in.load());
  EXPECT_EQ(q.dequeue(), "a");
  producer.join();
  EXPECT_TRUE(third_in.load());
  EXPECT_EQ(q.dequeue(), "b");
  EXPECT_EQ(q.dequeue(), "c");
}

TEST(MessageQueue, CloseReleasesWaitingConsumersAndProducers) {
  QRT_MessageQueue q(1);
  q.enqueue("x");
  std::atomic<int> released{0};
  std::thread producer([&] {
    EXPECT_FALSE(q.enqueue("y"));
    ++released;
  });
  QRT_MessageQueue empty(1);
  std::thread consumer([&] {
    EXPECT_FALSE(empty.wait_dequeue().has_value());
    ++released;
  });
  std::this_thread::sleep_for(50ms);
  q.close();
  empty.close();
  producer.join();
  consumer.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(q.wait_dequeue().has_value());  // waiting messages are dropped
}

TEST(Sleep, WakeCutsASleepShortAndResetRearms) {
  auto start = std::chrono::steady_clock::now();
  std::thread sleeper([] { QRT_SLEEP(3600); });
  std::this_thread::sleep_for(50ms);
  qrt_wake_sleepers();
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  QRT_SLEEP(3600);  // stays woken: returns at once
  qrt_reset_sleepers();
  start = std::chrono::steady_clock::now();
  QRT_SLEEP(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

// The pool holds as many threads as asked for, past the 255 an unsigned
// char count allowed, all running at once; the designed 10 still works.
TEST(TaskPool, StartsEveryThreadAskedFor) {
  for (unsigned count : {10u, 300u}) {
    SCOPED_TRACE(count);
    struct Body : QRT_Threadable {
      std::mutex mu;
      std::condition_variable cv;
      unsigned running = 0;  // guarded by mu
      unsigned expected = 0;
      void execute() override {
        std::unique_lock<std::mutex> l(mu);
        ++running;
        cv.notify_all();
        // Each waits until all are running: only distinct threads get there.
        cv.wait_for(l, 60s, [this] { return running >= expected; });
      }
    } body;
    body.expected = count;
    QRT_TaskPool pool(count, &body);
    EXPECT_EQ(pool.size(), count);
    {
      std::unique_lock<std::mutex> l(body.mu);
      EXPECT_TRUE(body.cv.wait_for(l, 60s, [&] { return body.running == count; }));
    }
    pool.join();
  }
}
