// Running code that waits on a FakeClock: DriveClock runs f on another
// thread and moves the clock forward in small steps whenever something is
// armed on it (and may_advance, when given, allows it), until f returns.
// Times the code sees are thus exact to a step.
//
//   auto status = testutil::DriveClock(clock, [&] { return client.Fetch(ctx); });
//   // Not while a request is on its way, so that only the waits take time:
//   testutil::DriveClock(clock, fetch, 5ms, [&] { return http->InFlight() == 0; });
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pkg/base/clock.h"

namespace qm::testutil {

template <class F>
auto DriveClock(base::FakeClock& clock, F f, base::Duration step = std::chrono::milliseconds(5),
                const std::function<bool()>& may_advance = {}) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.PendingTimers() > 0 && (!may_advance || may_advance())) clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return fut.get();
}

}  // namespace qm::testutil
