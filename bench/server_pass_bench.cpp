// The work one HTTP request for data costs besides the socket calls: the
// discovery pass that answers it, and the request checks plus response
// formatting.
// bench/server_bench.sh compares these with the served request rate.
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/discover.h"
#include "server/request.h"

namespace {

void DiscoveryPass(benchmark::State& state) {
    for (auto _ : state) {
        karvo::DeviceList devices = karvo::discovery::discover_devices();
        benchmark::DoNotOptimize(devices);
    }
}
BENCHMARK(DiscoveryPass)->Unit(benchmark::kMicrosecond);

void HandleMetricsRequest(benchmark::State& state) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.48.0\r\n"
        "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\nAuthorization: Bearer 0123456789abcdef0123\r\n\r\n";
    const std::optional<std::string> token = std::string("0123456789abcdef0123");
    const karvo::DeviceList devices;
    for (auto _ : state) {
        const auto decision = karvo::server::decide(request, token);
        std::string response = karvo::server::format_response(
            karvo::server::routed_response(karvo::server::route_of(decision.path), devices));
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(HandleMetricsRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
