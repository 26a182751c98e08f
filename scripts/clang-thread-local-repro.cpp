// clang 16's fault behind BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING in CMakeLists.txt, outside the project: a
// coroutine that is resumed on another thread inside a loop goes on using the address of the first thread's
// thread_local (LLVM issue 63022; the loop case of 47179).
//
//   clang++-16 -std=c++20 -pthread -O1 scripts/clang-thread-local-repro.cpp -o /tmp/repro && /tmp/repro
//
// prints "100 of 100 ..." and fails at -O1 and -O2; at -O0, and with g++ 12 at -O2, it prints "0 of 100" and passes.
// With -DWITH_ASIO it runs, instead, the loop that meets the fault through Asio's frame recycling (Asio finds the
// thread's cache of ended frames through a thread_local): 32 coroutines each await a child and move to another pool
// thread, 2,000 times. Built by clang 16 at -O1 it ends in a segmentation fault at once; with
// -DBOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING, at -O0, or by g++ 12, it passes. Never built by CI.
#include <cstdio>

#ifndef WITH_ASIO
#include <coroutine>
#include <future>
#include <thread>

thread_local int tls_slot = 0;

// The address as the running thread has it: a call the optimiser does not see into.
__attribute__((noinline)) int* slot_of_this_thread() { return &tls_slot; }

// Resumes the awaiting coroutine on a new thread.
struct resume_elsewhere {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { std::thread([h] { h.resume(); }).detach(); }
    void await_resume() const noexcept {}
};

struct task {
    struct promise_type {
        task get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
};

task hop(int rounds, std::promise<int>& wrong) {
    int seen_wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        co_await resume_elsewhere{};
        if (&tls_slot != slot_of_this_thread()) ++seen_wrong;
    }
    wrong.set_value(seen_wrong);
}

int main() {
    constexpr int kRounds = 100;
    std::promise<int> wrong;
    auto result = wrong.get_future();
    hop(kRounds, wrong);
    const int n = result.get();
    std::printf("%d of %d resumptions on another thread used a thread_local of a thread before\n", n, kRounds);
    return n == 0 ? 0 : 1;
}

#else
#include <boost/asio.hpp>
#include <future>
#include <vector>

namespace asio = boost::asio;

asio::awaitable<long> next_of(long i) { co_return i + 1; }

asio::awaitable<long> hop(int rounds) {
    auto ex = co_await asio::this_coro::executor;
    long sum = 0;
    for (int i = 0; i < rounds; ++i) {
        sum += co_await next_of(i);  // the child's frame comes from this thread's cache, or so the code believes
        co_await asio::post(ex, asio::use_awaitable);
    }
    co_return sum;
}

int main() {
    constexpr int kRounds = 2000;
    asio::thread_pool pool(4);
    std::vector<std::future<long>> sums;
    for (int c = 0; c < 32; ++c) sums.push_back(asio::co_spawn(pool, hop(kRounds), asio::use_future));
    int wrong = 0;
    for (auto& sum : sums)
        if (sum.get() != long{kRounds} * (kRounds + 1) / 2) ++wrong;
    pool.join();
    std::printf("%d of %zu sums wrong\n", wrong, sums.size());
    return wrong == 0 ? 0 : 1;
}
#endif
