// Splitting a loop over [0, n) across the machine's cores.
//
// parallel_for hands each worker one contiguous block of indices, so the
// body sees the same order within a block as a serial loop. An exception
// thrown by a body never escapes a worker: the first one is kept and
// rethrown in the calling thread after every worker has joined.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vaxo {

// Cores this process may run on: the affinity mask where the platform has
// one (a CI runner or container pinned to a few cores), else the hardware's.
inline std::size_t available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

// Number of workers to use for n items, given a minimum block size.
inline std::size_t worker_count(std::size_t n, std::size_t min_block = 4096) {
    const std::size_t hw = available_cores();
    std::size_t by_size = n / std::max<std::size_t>(min_block, 1);
    return std::max<std::size_t>(1, std::min(hw, by_size));
}

// Calls body(begin, end, worker) for consecutive blocks covering [0, n).
template <class Body>
void parallel_for(std::size_t n, std::size_t workers, Body&& body) {
    if (workers <= 1 || n < 2) {
        body(std::size_t{0}, n, std::size_t{0});
        return;
    }
    workers = std::min(workers, n);
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    std::exception_ptr error;
    std::mutex error_mutex;
    auto run = [&](std::size_t w) {
        std::size_t begin = n * w / workers;
        std::size_t end = n * (w + 1) / workers;
        try {
            body(begin, end, w);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    };
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
    run(0);
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vaxo
