#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedFifo) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full: dropped";
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(Context::Background()), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.Len(), 0u);

  EXPECT_EQ(Chan<int>(0).Cap(), 1u);
}

TEST(ChanTest, MoveOnlyValues) {
  struct Entry {
    std::unique_ptr<int> id;
    boost::json::value json;
  };
  auto ch = MakeChan<Entry>(1);
  Entry e{std::make_unique<int>(7), boost::json::parse(R"({"a":[1,2]})")};
  EXPECT_EQ(ch->Send(std::move(e), Context::Background()), SendResult::kSent);
  EXPECT_FALSE(ch->TrySend(Entry{std::make_unique<int>(8), nullptr}));
  std::optional<Entry> got = ch->Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->id, 7);
  EXPECT_EQ(got->json.at("a").as_array().size(), 2u);
}

TEST(ChanTest, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(2, Context::Background()), SendResult::kSent);
    sent = true;
  });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, BlockedSendGivesUp) {
  struct Row {
    const char* name;
    SendResult want;
    // Ends the wait of a sender blocked on a full chan under ctx.
    std::function<void(Chan<int>&, CancelFunc&)> end;
    bool timeout;
  };
  const Row rows[] = {
      {"context cancelled", SendResult::kContextDone, [](Chan<int>&, CancelFunc& c) { c(); },
       false},
      {"deadline passed", SendResult::kContextDone, [](Chan<int>&, CancelFunc&) {}, true},
      {"channel closed", SendResult::kClosed, [](Chan<int>& ch, CancelFunc&) { ch.Close(); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(1));
    auto [ctx, cancel] =
        row.timeout ? WithTimeout(Context::Background(), 20ms) : WithCancel(Context::Background());
    SendResult got{};
    std::thread sender([&, ctx = ctx] { got = ch.Send(2, ctx); });
    row.end(ch, cancel);
    sender.join();
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(ch.Len(), 1u) << "the value must not be queued";
    cancel();
  }
}

TEST(ChanTest, EndedContextWinsOverRoom) {
  Chan<int> ch(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Send(1, ctx), SendResult::kContextDone);
  EXPECT_EQ(ch.Len(), 0u);
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), 2);
}

TEST(ChanTest, CloseWakesReceiversAfterDrain) {
  Chan<int> ch(4);
  constexpr int kReceivers = 3;
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      if (!ch.Recv(ctx).has_value()) closed_seen++;
    });
  }
  ch.Close();
  ch.Close();  // idempotent
  for (auto& t : receivers) t.join();
  EXPECT_EQ(closed_seen.load(), kReceivers);

  Chan<int> full(2);
  full.TrySend(1);
  full.TrySend(2);
  full.Close();
  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_EQ(full.Send(3), SendResult::kClosed);
  EXPECT_EQ(full.Recv(), 1);  // drains what was sent before Close
  EXPECT_EQ(full.TryRecv(), 2);
  EXPECT_EQ(full.Recv(), std::nullopt);
}

TEST(ChanTest, RecvGivesUpWhenContextEnds) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_EQ(ch.Recv(ctx), std::nullopt); });
  cancel();
  t.join();

  auto [short_ctx, c2] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch.Recv(short_ctx), std::nullopt);
}

TEST(ChanTest, StressNoValueLostOrDuplicated) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  Chan<int> ch(8);
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      while (auto v = ch.Recv(ctx)) received[c].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_EQ(ch.Send(p * kPerProducer + i, ctx), SendResult::kSent);
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& r : received) {
    // Each consumer sees each producer's values in the order sent.
    std::vector<int> last(kProducers, -1);
    for (int v : r) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer});
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace qm::base
