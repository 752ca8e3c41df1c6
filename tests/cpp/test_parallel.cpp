// The splitting of loops across threads (vaxo/parallel.hpp): what Python cannot
// see, namely which blocks the workers get, what happens when one throws, and
// how the threads that run are read from /proc.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "check.hpp"
#include "vaxo/parallel.hpp"

TEST_CASE(parallel_for_hands_out_contiguous_blocks_covering_each_index_once) {
    for (std::size_t n : {0, 1, 2, 5, 1000, 100003}) {
        for (std::size_t workers : {0, 1, 2, 3, 7, 64}) {
            std::vector<std::atomic<int>> seen(n);
            std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> blocks;
            std::mutex mutex;
            vaxo::parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
                std::lock_guard<std::mutex> lock(mutex);
                blocks.emplace_back(w, begin, end);
            });
            CHECK(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& s) { return s == 1; }));
            // Worker w takes the block after worker w - 1's, so a block is a serial loop's order.
            std::sort(blocks.begin(), blocks.end());
            CHECK(!blocks.empty() && std::get<1>(blocks.front()) == 0 && std::get<2>(blocks.back()) == n);
            for (std::size_t k = 1; k < blocks.size(); ++k)
                CHECK(std::get<0>(blocks[k]) == k && std::get<1>(blocks[k]) == std::get<2>(blocks[k - 1]));
            CHECK(blocks.size() <= std::max<std::size_t>(1, vaxo::available_cores()));
        }
    }
}

TEST_CASE(parallel_for_rethrows_a_workers_exception_after_every_worker_finished) {
    const std::size_t n = 1000;
    const std::size_t workers = std::min<std::size_t>(4, vaxo::available_cores());
    std::atomic<std::size_t> finished{0};
    bool caught = false;
    try {
        vaxo::parallel_for(n, workers, [&](std::size_t, std::size_t, std::size_t w) {
            if (w + 1 == workers) throw std::runtime_error("worker failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
    } catch (const std::runtime_error& error) {
        caught = std::string(error.what()) == "worker failed";
    }
    CHECK(caught);
    CHECK(finished == workers - 1);
}

TEST_CASE(parallel_tally_sums_the_tables_of_all_workers) {
    const std::size_t n = std::size_t{1} << 20;  // several blocks of kParallelBlock
    const std::size_t n_bins = 7;
    const std::vector<std::int64_t> counts =
        vaxo::parallel_tally(n, n_bins, [](std::size_t begin, std::size_t end, std::int64_t* bins) {
            for (std::size_t i = begin; i < end; ++i) ++bins[i % 7];
        });
    CHECK(counts.size() == n_bins);
    for (std::size_t j = 0; j < n_bins; ++j)
        CHECK(counts[j] == static_cast<std::int64_t>(n / 7 + (j < n % 7 ? 1 : 0)));
}

TEST_CASE(for_each_dynamic_calls_each_item_once) {
    for (std::size_t count : {0, 1, 5, 1000}) {
        for (std::size_t workers : {0, 1, 3, 16}) {
            std::vector<std::atomic<int>> calls(count);
            vaxo::for_each_dynamic(count, workers, [&](std::size_t k) { ++calls[k]; });
            CHECK(std::all_of(calls.begin(), calls.end(), [](const std::atomic<int>& c) { return c == 1; }));
        }
    }
}

TEST_CASE(worker_count_lies_between_one_and_the_cores) {
    for (std::size_t n : {0, 1, 4095, 4096, 1 << 20, 1 << 30}) {
        const std::size_t workers = vaxo::worker_count(n);
        CHECK(workers >= 1 && workers <= vaxo::available_cores());
    }
    CHECK(vaxo::worker_count(3 * 4096) == std::min<std::size_t>(3, vaxo::available_cores()));
}

TEST_CASE(free_cores_lies_between_one_and_the_usable_cores) {
    const std::size_t free = vaxo::free_cores();
    CHECK(free >= 1 && free <= vaxo::available_cores());
}

#if defined(__linux__)
TEST_CASE(thread_is_runnable_reads_the_state_after_the_last_parenthesis) {
    // Command names may hold spaces and parentheses; only the text after the last ")" is the state.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"12 (python3) R 1 12 12 0", true},
        {"12 (python3) S 1 12 12 0", false},
        {"12 (a (b) R) S 1 12 12 0", false},
        {"12 (x) y) R 1 12 12 0", true},
        {"12 (no closing R", false},
        {"", false},
    };
    const std::string path = "/tmp/vaxo_cpp_test_stat_" + std::to_string(getpid());
    for (const auto& [text, runnable] : cases) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        CHECK(file != nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
        CHECK(vaxo::thread_is_runnable(path.c_str()) == runnable);
    }
    std::remove(path.c_str());
    CHECK(!vaxo::thread_is_runnable(path.c_str()));
}

TEST_CASE(runnable_in_counts_this_processs_running_threads) {
    // Two spinning threads and the calling one are running or ready to run whenever they are read.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int k = 0; k < 2; ++k)
        spinners.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const std::size_t runnable = vaxo::runnable_in("/proc/self/task");
    stop = true;
    for (auto& spinner : spinners) spinner.join();
    CHECK(runnable >= 3);
    CHECK(vaxo::runnable_in("/proc/no-such-folder") == 0);
}
#endif

TEST_CASE(worker_vectors_keep_their_values_across_small_and_page_sized_blocks) {
    // Below and above the size from which blocks are the system's pages, growing and shrinking.
    vaxo::WorkerVector<std::int64_t> v(10, 7);
    for (const std::size_t n : {std::size_t{5000}, std::size_t{200000}, std::size_t{100}, std::size_t{300000}}) {
        const std::size_t kept = std::min(v.size(), n);
        v.resize(n, 3);
        for (std::size_t i = 0; i < kept; ++i) CHECK(v[i] == (i < 10 ? 7 : 3));
        for (std::size_t i = kept; i < n; ++i) CHECK(v[i] == 3);
    }
    const vaxo::WorkerVector<std::int64_t> copy = v;
    CHECK(copy == v);
}

TEST_CASE(helpers_run_each_item_of_loops_handed_out_by_several_threads_once) {
    // Four workers hand out loops at once to three helpers (none where the search leaves no
    // thread idle); the calling worker runs items too.
    for (std::size_t helpers : {0, 1, 3}) {
        vaxo::Helpers lent(helpers);
        std::vector<std::vector<std::atomic<int>>> calls(4);
        for (auto& c : calls) c = std::vector<std::atomic<int>>(500);
        vaxo::for_each_dynamic_worker(4, 4, [&](std::size_t w, std::size_t) {
            for (std::size_t round = 0; round < 5; ++round)
                lent.run(100, [&](std::size_t i) { ++calls[w][100 * round + i]; });
        });
        for (const auto& c : calls)
            CHECK(std::all_of(c.begin(), c.end(), [](const std::atomic<int>& n) { return n == 1; }));
    }
}

TEST_CASE(helpers_rethrow_an_items_exception_after_every_item_returned) {
    vaxo::Helpers lent(3);
    std::atomic<std::size_t> finished{0};
    bool caught = false;
    try {
        lent.run(40, [&](std::size_t i) {
            if (i == 7) throw std::runtime_error("item failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        });
    } catch (const std::runtime_error& error) {
        caught = std::string(error.what()) == "item failed";
    }
    CHECK(caught);
    CHECK(finished == 39);
    // The helpers serve the next loop.
    std::atomic<std::size_t> after{0};
    lent.run(10, [&](std::size_t) { ++after; });
    CHECK(after == 10);
}

TEST_CASE(each_block_covers_every_index_once_in_blocks_of_the_size_asked) {
    vaxo::Helpers lent(2);
    for (vaxo::Helpers* helpers : {static_cast<vaxo::Helpers*>(nullptr), &lent})
        for (std::size_t n : {0, 1, 99, 100, 101, 1000}) {
            std::vector<std::atomic<int>> seen(n);
            std::atomic<bool> sized{true};
            vaxo::each_block(helpers, n, 100, [&](std::size_t begin, std::size_t end) {
                if (helpers != nullptr && (end - begin > 100 || begin % 100 != 0)) sized = false;
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
            });
            CHECK(sized);
            CHECK(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& s) { return s == 1; }));
        }
}
