// The cold-key measure of the card data clients: each iteration makes a new
// client and starts 100 lookups of one key at once; the "requests" counter
// must stay 1 (they share one fetch), else the benchmark fails.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "pkg/platform/api_key.h"
#include "pkg/testutil/fake_http.h"

template <class Client, class Lookup>
void ColdKeyCallers(benchmark::State& state, qm::testutil::FakeHttpServer& fake, Lookup lookup) {
  int requests = 0;
  for (auto _ : state) {
    const int before = fake.RequestCount();
    auto client =
        std::make_unique<Client>(fake.URL(), std::make_shared<qm::platform::ApiKey>("key"));
    std::vector<std::thread> callers;
    for (int i = 0; i < 100; ++i) callers.emplace_back([&] { lookup(*client); });
    for (auto& t : callers) t.join();
    requests = fake.RequestCount() - before;
    if (requests != 1) state.SkipWithError("more than one request for one cold key");
  }
  state.counters["requests"] = requests;
}
