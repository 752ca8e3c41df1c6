// The splitting of loops across threads (vaxo/parallel.hpp): what Python cannot
// see, namely which blocks the workers get, what happens when one throws, and
// how the threads that run are read from /proc.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/wait.h>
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
    // By the size alone, three blocks give at most three workers, however many cores are free.
    CHECK(vaxo::worker_count(3 * 4096) <= std::min<std::size_t>(3, vaxo::available_cores()));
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

#if defined(__linux__)
TEST_CASE(page_cache_splits_a_freed_block_for_smaller_requests_and_joins_freed_neighbours) {
    vaxo::PageCache cache;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), block = 256 * page;
    char* p = static_cast<char*>(cache.take(block));
    p[0] = p[block - 1] = 1;
    cache.give(p);
    CHECK(cache.usage().kept == block && cache.usage().in_use == 0);
    // A quarter and then the rest of the freed block: its own pages, no new ones.
    char* q = static_cast<char*>(cache.take(64 * page - 100));
    char* r = static_cast<char*>(cache.take(192 * page));
    CHECK(q == p && r == p + 64 * page);
    CHECK(cache.usage().kept == 0 && cache.usage().in_use == block && cache.usage().peak == block);
    q[0] = r[0] = 2;
    // Freed in either order, the two halves are one block again, which the whole size reuses.
    cache.give(r);
    cache.give(q);
    CHECK(cache.usage().kept == block);
    CHECK(cache.take(block) == p);
    // A request larger than any kept block maps new pages; the kept ones beyond the peak go back.
    void* larger = cache.take(2 * block);
    CHECK(larger != p && cache.usage().peak == 3 * block && cache.usage().kept == 0);
    cache.give(p);
    cache.give(larger);
    CHECK(cache.usage().in_use == 0 && cache.usage().kept == 3 * block);
}

TEST_CASE(page_cache_grows_the_largest_freed_block_for_a_larger_request) {
    // The freed block's pages move into the larger one (resident at once); only the rest are fresh.
    vaxo::PageCache cache;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), block = 64 * page;
    auto* p = static_cast<unsigned char*>(cache.take(block));
    std::fill(p, p + block, 1);
    cache.give(p);
    auto* q = static_cast<unsigned char*>(cache.take(3 * block));
    const vaxo::PageCache::Usage usage = cache.usage();
    CHECK(usage.in_use == 3 * block && usage.kept == 0 && usage.peak == 3 * block);
    std::vector<unsigned char> resident(3 * block / page);
    CHECK(mincore(q, 3 * block, resident.data()) == 0);
    CHECK(std::all_of(resident.begin(), resident.begin() + 64, [](unsigned char r) { return (r & 1) != 0; }));
    CHECK(std::none_of(resident.begin() + 64, resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
    std::fill(q, q + 3 * block, 2);
    cache.give(q);
}

TEST_CASE(page_cache_never_holds_more_than_the_peak_in_use_across_threads) {
    // Threads take and give blocks of many sizes; each fills its blocks and finds them intact,
    // so no two blocks given at once overlap.
    vaxo::PageCache cache;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::atomic<bool> intact{true}, bounded{true};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<unsigned char*, std::size_t>> held;
            std::uint64_t state = 12345 + t;
            for (std::size_t step = 0; step < 400; ++step) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                if (held.size() < 3 && (state >> 60) < 10) {
                    const std::size_t bytes = page / 2 + (state >> 33) % (40 * page);
                    auto* b = static_cast<unsigned char*>(cache.take(bytes));
                    std::fill(b, b + bytes, static_cast<unsigned char>(t + 1));
                    held.emplace_back(b, bytes);
                } else if (!held.empty()) {
                    const auto [b, bytes] = held.back();
                    held.pop_back();
                    if (!std::all_of(b, b + bytes, [&](unsigned char c) { return c == t + 1; })) intact = false;
                    cache.give(b);
                }
                const vaxo::PageCache::Usage usage = cache.usage();
                if (usage.in_use + usage.kept > usage.peak) bounded = false;
            }
            for (const auto& [b, bytes] : held) cache.give(b);
        });
    for (auto& thread : threads) thread.join();
    CHECK(intact && bounded);
    const vaxo::PageCache::Usage usage = cache.usage();
    CHECK(usage.in_use == 0 && usage.kept <= usage.peak);
    // At most the four threads' three blocks of up to 41 pages each were in use at once.
    CHECK(usage.peak <= 4 * 3 * 41 * page);
}
#endif

#if defined(__linux__)
TEST_CASE(work_pages_keep_what_their_strand_frees_and_hand_it_back_when_they_end) {
    vaxo::PageCache& cache = vaxo::PageCache::instance();
    const std::size_t before = cache.usage().in_use, mb = std::size_t{1} << 20;
    {
        vaxo::WorkPages pages;
        const char* first = nullptr;
        {
            const vaxo::WorkPages::Scope scope(&pages);
            const vaxo::WorkerVector<char> a(mb);
            first = a.data();
        }
        CHECK(pages.held() == mb && cache.usage().in_use == before + mb);
        {
            // A smaller buffer takes the kept block whole; a larger one takes the place of it.
            const vaxo::WorkPages::Scope scope(&pages);
            {
                const vaxo::WorkerVector<char> b(mb / 2);
                CHECK(b.data() == first && pages.held() == mb);
            }
            const vaxo::WorkerVector<char> c(2 * mb);
            CHECK(pages.held() == 2 * mb);
            // Outside the strand, buffers come from the cache.
            const vaxo::WorkPages::Scope none(nullptr);
            const vaxo::WorkerVector<char> d(mb);
            CHECK(pages.held() == 2 * mb && cache.usage().in_use == before + 3 * mb);
        }
        CHECK(cache.usage().in_use == before + 2 * mb);
    }
    CHECK(cache.usage().in_use == before);
}

TEST_CASE(a_buffer_that_outlives_its_strand_goes_back_to_the_cache_when_freed) {
    vaxo::PageCache& cache = vaxo::PageCache::instance();
    const std::size_t before = cache.usage().in_use, mb = std::size_t{1} << 20;
    vaxo::WorkerVector<std::int64_t> kept;
    {
        vaxo::WorkPages pages;
        const vaxo::WorkPages::Scope scope(&pages);
        vaxo::WorkerVector<std::int64_t> made(mb / 8, 5);
        kept.swap(made);
    }
    CHECK(cache.usage().in_use == before + mb && kept[mb / 8 - 1] == 5);
    kept = vaxo::WorkerVector<std::int64_t>();
    CHECK(cache.usage().in_use == before);
}

TEST_CASE(strands_hold_the_same_pages_whatever_the_threads_that_run_them) {
    // Six strands each make and drop buffers of their own sizes in their own order: on one thread,
    // then four threads at once that yield at every step; each strand holds the same either way.
    constexpr std::size_t kStrands = 6;
    const auto run = [](vaxo::WorkPages& pages, std::size_t strand, bool yield) {
        const vaxo::WorkPages::Scope scope(&pages);
        std::vector<vaxo::WorkerVector<unsigned char>> held;
        std::uint64_t state = 977 * (strand + 1);
        for (std::size_t step = 0; step < 60; ++step) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            if (held.size() < 4 && (state >> 62) != 0)
                held.emplace_back((std::size_t{1} << 16) + (state >> 40) % (std::size_t{1} << 20), 1);
            else if (!held.empty())
                held.erase(held.begin() + static_cast<std::ptrdiff_t>((state >> 33) % held.size()));
            if (yield) std::this_thread::yield();
        }
    };
    std::vector<std::size_t> alone(kStrands), together(kStrands);
    {
        std::vector<vaxo::WorkPages> pages(kStrands);
        for (std::size_t s = 0; s < kStrands; ++s) run(pages[s], s, false);
        for (std::size_t s = 0; s < kStrands; ++s) alone[s] = pages[s].held();
    }
    {
        std::vector<vaxo::WorkPages> pages(kStrands);
        vaxo::Team team(4);
        team.run(kStrands, [&](std::size_t s) { run(pages[s], s, true); });
        for (std::size_t s = 0; s < kStrands; ++s) together[s] = pages[s].held();
    }
    CHECK(alone == together);
    CHECK(std::all_of(alone.begin(), alone.end(), [](std::size_t bytes) { return bytes > 0; }));
}
#endif

TEST_CASE(a_team_runs_each_item_of_loops_handed_out_by_several_of_its_threads_once) {
    // Four workers of a team hand out loops at once, the team's other threads taking their items
    // (none where the team has no more threads than workers); the calling worker runs items too.
    for (std::size_t threads : {1, 2, 4, 7}) {
        vaxo::Team team(threads);
        std::vector<std::vector<std::atomic<int>>> calls(4);
        for (auto& c : calls) c = std::vector<std::atomic<int>>(500);
        std::vector<std::atomic<int>> slots(4);
        team.run_workers(4, 4, [&](std::size_t w, std::size_t slot) {
            ++slots[slot];
            for (std::size_t round = 0; round < 5; ++round)
                team.run(100, [&](std::size_t i) { ++calls[w][100 * round + i]; });
        });
        for (const auto& c : calls)
            CHECK(std::all_of(c.begin(), c.end(), [](const std::atomic<int>& n) { return n == 1; }));
        int items = 0;
        for (const auto& s : slots) items += s;
        CHECK(items == 4);
    }
}

TEST_CASE(a_teams_threads_at_work_never_exceed_its_size_in_nested_loops) {
    // Loops nested in loops of a team of 3 threads: at most 3 threads run its items at once, and
    // at most `workers` threads those of a loop of that many workers, each on a slot of its own.
    vaxo::Team team(3);
    std::atomic<int> at_work{0}, most{0};
    std::atomic<bool> slots_apart{true};
    std::vector<std::atomic<int>> on_slot(2);
    const auto enter = [&] {
        const int now = ++at_work;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    };
    team.run_workers(6, 2, [&](std::size_t, std::size_t slot) {
        if (++on_slot[slot] != 1) slots_apart = false;
        team.run(20, [&](std::size_t) {
            enter();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --at_work;
        });
        --on_slot[slot];
    });
    CHECK(most >= 1 && most <= 3);
    CHECK(slots_apart);
}

TEST_CASE(a_team_rethrows_an_items_exception_once_its_running_items_returned_and_starts_no_more) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        vaxo::Team team(threads);
        std::atomic<std::size_t> finished{0}, running{0};
        bool caught = false;
        std::size_t running_at_catch = 1;
        try {
            team.run(40, [&](std::size_t i) {
                ++running;
                if (i == 7) {
                    --running;
                    throw std::runtime_error("item failed");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++finished;
                --running;
            });
        } catch (const std::runtime_error& error) {
            caught = std::string(error.what()) == "item failed";
            running_at_catch = running.load();
        }
        CHECK(caught);
        CHECK(running_at_catch == 0);  // every item that started had returned
        CHECK(finished >= 7 && finished <= 39);
        if (threads == 1) CHECK(finished == 7);  // the items after the failed one were not started
        // The team serves the next loop.
        std::atomic<std::size_t> after{0};
        team.run(10, [&](std::size_t) { ++after; });
        CHECK(after == 10);
    }
}

TEST_CASE(loops_of_teams_of_several_threads_at_once_each_run_every_item_once) {
    // Threads of their own open teams and hand out loops to the one pool at the same time.
    std::vector<std::thread> owners;
    std::atomic<bool> complete{true};
    for (std::size_t t = 0; t < 4; ++t)
        owners.emplace_back([&, t] {
            vaxo::Team team(2 + t);
            for (std::size_t round = 0; round < 50; ++round) {
                std::vector<std::atomic<int>> calls(64 + round);
                team.run(calls.size(), [&](std::size_t i) { ++calls[i]; });
                if (!std::all_of(calls.begin(), calls.end(), [](const std::atomic<int>& n) { return n == 1; }))
                    complete = false;
            }
        });
    for (auto& owner : owners) owner.join();
    CHECK(complete);
}

#if defined(__linux__)
TEST_CASE(a_forked_child_runs_loops_on_threads_of_its_own) {
    // The parent's pool threads do not live on in the child, whose loops still run every item.
    vaxo::Team team(4);
    std::atomic<int> warm{0};
    team.run(16, [&](std::size_t) { ++warm; });
    CHECK(warm == 16);
    const pid_t child = fork();
    if (child == 0) {
        vaxo::Team again(4);
        std::vector<std::atomic<int>> calls(100);
        again.run(calls.size(), [&](std::size_t i) { ++calls[i]; });
        const bool ok = std::all_of(calls.begin(), calls.end(), [](const std::atomic<int>& n) { return n == 1; });
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST_CASE(the_pool_keeps_its_threads_from_loop_to_loop) {
    // A team's first loop starts the threads it lacks; later loops, of any team no larger, none.
    {
        vaxo::Team team(4);
        team.run(8, [](std::size_t) {});
    }
    const std::size_t started = vaxo::ThreadPool::instance().threads();
    CHECK(started >= 3);
    for (std::size_t threads : {2, 4, 3, 4}) {
        vaxo::Team team(threads);
        for (int round = 0; round < 20; ++round) team.run(8, [](std::size_t) {});
    }
    CHECK(vaxo::ThreadPool::instance().threads() == started);
}

TEST_CASE(team_tallies_equal_serial_counts_on_any_team) {
    // Blocks of at least as many items as bins, whatever the team: the same sums.
    const std::size_t n = 100003;
    for (std::size_t n_bins : {1, 7, 5000, 200000})
        for (std::size_t threads : {1, 2, 5}) {
            vaxo::Team team(threads);
            const auto counts = vaxo::team_tally(&team, n, n_bins, 1000, [&](std::size_t begin, std::size_t end, std::int64_t* bins) {
                for (std::size_t i = begin; i < end; ++i) ++bins[(i * 7919) % n_bins];
            });
            std::vector<std::int64_t> expected(n_bins, 0);
            for (std::size_t i = 0; i < n; ++i) ++expected[(i * 7919) % n_bins];
            CHECK(counts.size() == n_bins && std::equal(counts.begin(), counts.end(), expected.begin()));
        }
}

TEST_CASE(each_block_covers_every_index_once_in_blocks_of_the_size_asked) {
    vaxo::Team lent(2);
    for (vaxo::Team* team : {static_cast<vaxo::Team*>(nullptr), &lent})
        for (std::size_t n : {0, 1, 99, 100, 101, 1000}) {
            std::vector<std::atomic<int>> seen(n);
            std::atomic<bool> sized{true};
            vaxo::each_block(team, n, 100, [&](std::size_t begin, std::size_t end) {
                if (team != nullptr && (end - begin > 100 || begin % 100 != 0)) sized = false;
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
            });
            CHECK(sized);
            CHECK(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& s) { return s == 1; }));
            // block_count tells the blocks each_block makes.
            std::atomic<std::size_t> calls{0};
            vaxo::each_block(team, n, 100, [&](std::size_t, std::size_t) { ++calls; });
            CHECK(calls == (n == 0 ? 0 : vaxo::block_count(team, n, 100)));
        }
}

TEST_CASE(helpers_share_the_owners_work_each_on_a_slot_of_its_own) {
    // The owner and its helpers take items from one counter: each item is done once, and the
    // helpers that ran at once had slots apart, from 1 to the number asked for.
    for (std::size_t helpers : {0, 1, 3, 7}) {
        std::vector<std::atomic<int>> done(20000);
        std::atomic<std::size_t> next{0};
        std::vector<std::atomic<int>> on_slot(helpers + 1);
        std::atomic<bool> slots_apart{true};
        const auto work = [&] {
            for (std::size_t i = next++; i < done.size(); i = next++) ++done[i];
        };
        const std::function<void(std::size_t)> help = [&](std::size_t slot) {
            if (slot < 1 || slot > helpers || ++on_slot[slot] != 1) slots_apart = false;
            work();
            if (slot <= helpers) --on_slot[slot];
        };
        {
            vaxo::Helpers lent(helpers, help);
            work();
            lent.stop();
        }
        CHECK(slots_apart);
        CHECK(std::all_of(done.begin(), done.end(), [](const std::atomic<int>& d) { return d == 1; }));
    }
}

TEST_CASE(an_owner_whose_helpers_find_no_free_thread_does_the_work_alone) {
    // Every thread of the pool is held by another team's loop: the owner neither waits for a
    // helper nor keeps one from starting later, once it has stopped them.
    vaxo::Team warm(3);
    warm.run(8, [](std::size_t) {});
    const std::size_t pool = vaxo::ThreadPool::instance().threads();
    std::atomic<bool> release{false};
    std::atomic<std::size_t> holding{0};
    std::thread holder([&] {
        vaxo::Team team(pool + 1);
        team.run_workers(pool + 1, pool + 1, [&](std::size_t, std::size_t) {
            ++holding;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (holding < pool + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> helped{0};
    const std::function<void(std::size_t)> help = [&](std::size_t) { ++helped; };
    {
        vaxo::Helpers lent(2, help);
        lent.stop();
    }
    release = true;
    holder.join();
    CHECK(helped == 0);
    CHECK(vaxo::ThreadPool::instance().threads() == pool);
}

TEST_CASE(helpers_stop_rethrows_what_a_helper_threw) {
    std::atomic<bool> started{false};
    const std::function<void(std::size_t)> help = [&](std::size_t) {
        started = true;
        throw std::runtime_error("helper failed");
    };
    bool caught = false;
    vaxo::Helpers lent(1, help);
    while (!started) std::this_thread::yield();  // the pool has threads free here
    try {
        lent.stop();
    } catch (const std::runtime_error& error) {
        caught = std::string(error.what()) == "helper failed";
    }
    CHECK(caught);
}

#if defined(__linux__)
TEST_CASE(a_fork_while_another_thread_takes_pages_leaves_the_child_free_to_take_them) {
    // A thread takes and gives large blocks of the process's page cache and of a strand's pages,
    // and runs loops on the pool, while this one forks: each child takes a large block and runs a
    // loop on the pool. An alarm ends a child that hangs (a lock of the parent's held in it),
    // failing the check.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            vaxo::WorkerVector<double> block(1 << 16, 1.0);
            vaxo::WorkPages pages;
            {
                const vaxo::WorkPages::Scope strand(&pages);
                vaxo::WorkerVector<double> first(1 << 15, 1.0), second(1 << 14, 1.0);
            }
            vaxo::Team team(3);
            team.run(6, [&](std::size_t) { vaxo::WorkerVector<double> own(1 << 15, 2.0); });
        }
    });
    bool all_exited = true;
    for (int k = 0; k < 50; ++k) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);
            vaxo::WorkerVector<double> block(1 << 17, 3.0);
            std::atomic<int> calls{0};
            vaxo::Team team(3);
            team.run(30, [&](std::size_t) {
                vaxo::WorkerVector<double> own(1 << 15, 4.0);
                ++calls;
            });
            _exit(calls == 30 && block[0] == 3.0 ? 0 : 1);
        }
        int status = -1;
        if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_exited = false;
    }
    stop = true;
    busy.join();
    CHECK(all_exited);
}
#endif
