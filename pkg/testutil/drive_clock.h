// Running code that waits on a FakeClock: DriveClock runs f on another
// thread and moves the clock forward in small steps whenever something is
// armed on it, until f returns. Times the code sees are thus exact to a step.
//
//   auto status = testutil::DriveClock(clock, [&] { return client.Fetch(ctx); });
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "pkg/base/clock.h"

namespace qm::testutil {

template <class F>
auto DriveClock(base::FakeClock& clock, F f, base::Duration step = std::chrono::milliseconds(5)) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.PendingTimers() > 0) clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return fut.get();
}

}  // namespace qm::testutil
