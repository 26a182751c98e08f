// Verified download throughput: a body streamed from a loopback HTTP server into a file, hashed as it arrives.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "maintenance/download.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"

namespace {

using namespace tarq;

void BM_FetchVerified(benchmark::State& state) {
    const std::string body(static_cast<size_t>(state.range(0)) << 20, 'b');
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
    const std::string sha = download::hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    testing::Sandbox sandbox;
    testing::HttpServer server([&](const testing::HttpRequest&) { return testing::HttpReply::json(body); });
    download::Request request{.url = server.url() + "/b",
                              .sha256 = sha,
                              .dest = sandbox.dir() / "out.bin",
                              .max_bytes = body.size(),
                              .texts = {"{}", "{}", "body", "{}", "{} {}", "{}"}};
    for (auto _ : state) {
        if (!download::fetch_verified(request).ok()) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FetchVerified)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
