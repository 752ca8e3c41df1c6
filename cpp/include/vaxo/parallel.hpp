// Splitting a loop over [0, n) across the machine's cores.
//
// parallel_for hands each worker one contiguous block of indices, so the
// body sees the same order within a block as a serial loop. An exception
// thrown by a body never escapes a worker: the first one is kept and
// rethrown in the calling thread after every worker has joined.
// parallel_tally and for_each_dynamic build on it for the kernel families.
// free_cores tells how many cores other processes leave free now, for thread
// pools whose idle workers spin. WorkerVector holds workers' node-sized
// buffers, handed back to the system when freed. Helpers lends threads that
// a search leaves idle to the loops of its workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#endif

namespace vaxo {

// The cap on the threads of a kernel that the environment variable
// VAXO_NUM_THREADS sets (a whole number of at least 1), read once per
// process; 0 (no cap) when it is unset or not such a number. Processes that
// share a machine, such as the workers of a parallel test run, set it so
// that their kernels do not oversubscribe the cores.
inline std::size_t thread_limit() {
    static const std::size_t limit = [] {
        const char* text = std::getenv("VAXO_NUM_THREADS");
        if (text == nullptr) return std::size_t{0};
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end == text || *end != '\0' || text[0] == '-') return std::size_t{0};
        return static_cast<std::size_t>(std::min<unsigned long long>(value, SIZE_MAX));
    }();
    return limit;
}

// Cores this process may run on: the affinity mask where the platform has
// one (a CI runner or container pinned to a few cores), else the hardware's;
// at most thread_limit() when that is set.
inline std::size_t available_cores() {
    std::size_t cores = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t limit = thread_limit();
    return limit == 0 ? cores : std::min(cores, limit);
}

#if defined(__linux__)
// Whether the thread whose /proc stat file is `path` is running or ready to
// run (state "R"). The state follows the command name, which stands in
// parentheses and may itself hold parentheses and spaces.
inline bool thread_is_runnable(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char text[512];
    const std::size_t length = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[length] = '\0';
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

// How many of the threads listed in a /proc task folder (such as
// "/proc/self/task") are running or ready to run.
inline std::size_t runnable_in(const char* task_folder) {
    std::size_t count = 0;
    if (DIR* tasks = opendir(task_folder)) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string(task_folder) + "/" + entry->d_name + "/stat";
            if (thread_is_runnable(path.c_str())) ++count;
        }
        closedir(tasks);
    }
    return count;
}
#endif

// Threads of other processes that are running or ready to run now: the
// kernel's count of runnable threads on the machine (/proc/loadavg) less this
// process's own; 0 where the platform does not say.
inline std::size_t runnable_elsewhere() {
#if defined(__linux__)
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return 0;
    unsigned long long runnable = 0;
    const int read = std::fscanf(file, "%*s %*s %*s %llu/", &runnable);
    std::fclose(file);
    if (read != 1) return 0;
    // The two readings are not one snapshot: threads may change state between them.
    const unsigned long long own = runnable_in("/proc/self/task");
    return runnable > own ? static_cast<std::size_t>(runnable - own) : 0;
#else
    return 0;
#endif
}

// Cores this process can use now: available_cores(), less the machine's
// cores that other processes keep busy at this moment; at least 1. Thread
// pools whose idle workers spin (OpenMP, BLAS) stall when they ask for more:
// a worker that waits for a core holds up the others at every barrier.
inline std::size_t free_cores() {
    const std::size_t usable = available_cores();
    const std::size_t online = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t elsewhere = runnable_elsewhere();
    const std::size_t left = online > elsewhere ? online - elsewhere : 1;
    return std::max<std::size_t>(1, std::min(usable, left));
}

// Blocks of the system's pages that workers freed, kept for the next node's buffers: mapping
// fresh pages costs a page fault a page, and mapping and unmapping them from many threads at once
// serialises the threads on the process's address space. A freed block is kept only while the
// blocks in use and those kept together stay within the most that were ever in use at once, so
// that what the process holds never exceeds the peak of what its workers asked for. A request
// takes the smallest kept block that holds it, split so that the rest stays kept (sizes are whole
// pages), and a freed block joins the kept blocks beside it: a node's buffers reuse the pages of
// the larger nodes before it.
class PageCache {
public:
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;
    PageCache() = default;
#if defined(__linux__)
    ~PageCache() {
        for (const Block& block : kept_) munmap(block.p, block.bytes);
    }
#endif

    // The process's cache, never destroyed: buffers of static objects may come back at exit.
    static PageCache& instance() {
        static PageCache* const cache = new PageCache;
        return *cache;
    }

#if defined(__linux__)
    // A block of at least `bytes` bytes.
    void* take(std::size_t bytes) {
        static const std::size_t page = page_bytes();
        if (bytes > SIZE_MAX - page) throw std::bad_alloc();
        bytes = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
        std::vector<Block> dropped;
        Block grown{nullptr, 0};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Room to record the block given, and for give() to keep it without allocating.
            given_.reserve(given_.size() + 1);
            if (kept_.capacity() < given_.size() + kept_.size() + 1)
                kept_.reserve(2 * (given_.size() + kept_.size() + 1));
            std::size_t found = kept_.size();
            for (std::size_t i = 0; i < kept_.size(); ++i)
                if (kept_[i].bytes >= bytes && (found == kept_.size() || kept_[i].bytes < kept_[found].bytes))
                    found = i;
            if (found < kept_.size()) {
                Block& block = kept_[found];
                void* p = block.p;
                if (block.bytes > bytes) {
                    block.p = static_cast<char*>(block.p) + bytes;
                    block.bytes -= bytes;
                } else {
                    block = kept_.back();
                    kept_.pop_back();
                }
                kept_bytes_ -= bytes;
                in_use_ += bytes;
                given_.push_back({p, bytes});
                return p;
            }
            // None holds it: the largest kept block grows to its size (its pages move, only the
            // rest are fresh), and the kept ones (the smallest first) that it would take beyond
            // the peak go back.
            if (!kept_.empty()) {
                std::size_t largest = 0;
                for (std::size_t i = 1; i < kept_.size(); ++i)
                    if (kept_[i].bytes > kept_[largest].bytes) largest = i;
                grown = kept_[largest];
                kept_bytes_ -= grown.bytes;
                kept_[largest] = kept_.back();
                kept_.pop_back();
            }
            while (!kept_.empty() && in_use_ + kept_bytes_ + bytes > peak_) {
                std::size_t smallest = 0;
                for (std::size_t i = 1; i < kept_.size(); ++i)
                    if (kept_[i].bytes < kept_[smallest].bytes) smallest = i;
                dropped.push_back(kept_[smallest]);
                kept_bytes_ -= kept_[smallest].bytes;
                kept_[smallest] = kept_.back();
                kept_.pop_back();
            }
            in_use_ += bytes;
            peak_ = std::max(peak_, in_use_);
        }
        for (const Block& block : dropped) munmap(block.p, block.bytes);
        void* p = MAP_FAILED;
        if (grown.p != nullptr) {
            // A block joined from two mappings does not move as one: it goes back instead.
            p = mremap(grown.p, grown.bytes, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) munmap(grown.p, grown.bytes);
        }
        if (p == MAP_FAILED) p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (p == MAP_FAILED) {
            in_use_ -= bytes;
            throw std::bad_alloc();
        }
        try {
            given_.push_back({p, bytes});
        } catch (...) {
            in_use_ -= bytes;
            munmap(p, bytes);
            throw;
        }
        return p;
    }

    // Takes back a block that take() gave.
    void give(void* p) noexcept {
        Block block{p, 0};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (Block& b : given_)
                if (b.p == p) {
                    block = b;
                    b = given_.back();
                    given_.pop_back();
                    break;
                }
            in_use_ -= block.bytes;
            // The kept blocks that end where it begins, or begin where it ends, become one with it.
            for (std::size_t i = 0; i < kept_.size();) {
                Block& k = kept_[i];
                if (static_cast<char*>(k.p) + k.bytes == block.p) {
                    block = {k.p, k.bytes + block.bytes};
                } else if (static_cast<char*>(block.p) + block.bytes == k.p) {
                    block.bytes += k.bytes;
                } else {
                    ++i;
                    continue;
                }
                kept_bytes_ -= k.bytes;
                k = kept_.back();
                kept_.pop_back();
            }
            if (in_use_ + kept_bytes_ + block.bytes <= peak_ && kept_.size() < kept_.capacity()) {
                kept_.push_back(block);
                kept_bytes_ += block.bytes;
                return;
            }
        }
        munmap(block.p, block.bytes);
    }

    // The bytes of the blocks given and not yet taken back, those kept, and the most that were in
    // use at once, read together.
    struct Usage {
        std::size_t in_use, kept, peak;
    };
    Usage usage() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {in_use_, kept_bytes_, peak_};
    }

private:
    struct Block {
        void* p;
        std::size_t bytes;
    };

    static std::size_t page_bytes() {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : 4096;
    }

    std::vector<Block> kept_, given_;  // kept for reuse; given by take(), with their sizes
    std::size_t in_use_ = 0, kept_bytes_ = 0, peak_ = 0;
#endif
    mutable std::mutex mutex_;
};

// An allocator whose large blocks come from the system's pages (through PageCache) and go back
// to it, for the buffers that workers make and drop at every node. The C library gives each
// thread that allocates at the same time as others an arena of its own, and an arena keeps what
// was freed in it for its next allocations: blocks of node-sized buffers freed by many worker
// threads would stay with the process, about a node's buffers per thread, so that its memory
// grew with the cores. Small blocks (below kFreshPagesFrom bytes) come from operator new.
inline constexpr std::size_t kFreshPagesFrom = std::size_t{1} << 16;

template <class T>
struct FreshPages {
    using value_type = T;
    FreshPages() = default;
    template <class U>
    FreshPages(const FreshPages<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__)
        if (bytes >= kFreshPagesFrom) return static_cast<T*>(PageCache::instance().take(bytes));
#endif
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= kFreshPagesFrom) {
            PageCache::instance().give(p);
            return;
        }
#endif
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const FreshPages<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const FreshPages<U>&) const noexcept { return false; }
};

// A worker's buffer of the size of its node (see FreshPages).
template <class T>
using WorkerVector = std::vector<T, FreshPages<T>>;

// Number of workers to use for n items, given a minimum block size.
inline std::size_t worker_count(std::size_t n, std::size_t min_block = 4096) {
    const std::size_t hw = available_cores();
    std::size_t by_size = n / std::max<std::size_t>(min_block, 1);
    return std::max<std::size_t>(1, std::min(hw, by_size));
}

// Calls body(begin, end, worker) for consecutive blocks covering [0, n).
// At most available_cores() workers run, whatever the caller asks for. When
// a worker thread cannot be started, the threads already running finish
// their blocks before the failure leaves as std::runtime_error.
template <class Body>
void parallel_for(std::size_t n, std::size_t workers, Body&& body) {
    workers = std::min({workers, n, available_cores()});
    if (workers <= 1 || n < 2) {
        body(std::size_t{0}, n, std::size_t{0});
        return;
    }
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
    try {
        for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
    } catch (const std::exception& e) {
        // A joinable thread must never be destroyed: join the started ones first.
        for (auto& t : threads) t.join();
        throw std::runtime_error(std::string("could not start a worker thread: ") + e.what());
    }
    run(0);
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

// Values per worker below which a loop is not split: a thread costs tens of
// microseconds, as much as a pass over some ten thousand values, and the
// trees call these kernels on many small segments.
constexpr std::size_t kParallelBlock = std::size_t{1} << 16;

// Integer tallies of n items into n_bins bins, counted block by block in
// parallel: body(begin, end, counts) adds the items [begin, end) to
// counts[0, n_bins). Returns the summed counts, which do not depend on the
// number of workers. Workers beyond the first get tables of their own only
// while those hold no more counters than there are items, so the memory
// stays linear in n + n_bins.
template <class Body>
std::vector<std::int64_t> parallel_tally(std::size_t n, std::size_t n_bins, Body&& body) {
    const std::size_t affordable = 1 + n / std::max<std::size_t>(n_bins, 1);
    const std::size_t workers = std::min(worker_count(n, kParallelBlock), affordable);
    std::vector<std::vector<std::int64_t>> local(workers,
                                                 std::vector<std::int64_t>(n_bins, 0));
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        body(begin, end, local[w].data());
    });
    for (std::size_t w = 1; w < workers; ++w)
        for (std::size_t j = 0; j < n_bins; ++j) local[0][j] += local[w][j];
    return std::move(local[0]);
}

// Calls f(k, w) for k in [0, count), handing the next k to whichever worker
// w is free, for items of unequal cost; w < workers indexes per-worker
// scratch.
template <class F>
void for_each_dynamic_worker(std::size_t count, std::size_t workers, F&& f) {
    std::atomic<std::size_t> next{0};
    workers = std::max<std::size_t>(1, std::min(workers, count));
    parallel_for(workers, workers, [&](std::size_t, std::size_t, std::size_t w) {
        for (std::size_t k = next++; k < count; k = next++) f(k, w);
    });
}

// Calls f(k) for k in [0, count), handing the next k to whichever worker is
// free, for items of unequal cost.
template <class F>
void for_each_dynamic(std::size_t count, std::size_t workers, F&& f) {
    for_each_dynamic_worker(count, workers, [&f](std::size_t k, std::size_t) { f(k); });
}

// Threads that a search leaves idle, lent to the loops of its workers: a worker hands out the
// items of a loop, runs them itself too, and whichever helpers are idle take the others. Each item
// writes only its own results, so what a loop computes does not depend on who runs its items.
// Helpers wait without spinning, and hold no buffer of their own.
class Helpers {
public:
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Up to `threads` helpers, started at the first loop handed out (a search of few rows hands
    // out none); fewer when the system starts no more, the loops then running on fewer threads.
    explicit Helpers(std::size_t threads) : wanted_(threads) {}

    ~Helpers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // The helpers asked for.
    std::size_t size() const { return wanted_; }

    // Calls f(i) for i in [0, n), on this thread and the idle helpers; returns once every call
    // has returned, and then rethrows the first exception that one threw.
    template <class F>
    void run(std::size_t n, F&& f) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (n >= 2 && wanted_ > 0 && !started_) start();
        if (threads_.empty() || n < 2) {
            lock.unlock();
            for (std::size_t i = 0; i < n; ++i) f(i);
            return;
        }
        Job job;
        job.n = n;
        job.f = static_cast<const void*>(&f);
        job.call = [](const void* g, std::size_t i) { (*static_cast<const std::remove_reference_t<F>*>(g))(i); };
        jobs_.push_back(&job);
        // As many helpers as the items beyond this thread's first can keep busy.
        for (std::size_t k = std::min(n - 1, threads_.size()); k > 0; --k) ready_.notify_one();
        while (job.next < job.n) take(job, lock);
        finished_.wait(lock, [&job] { return job.done == job.n; });
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    // A loop handed out: a job stays listed while some of its items are not taken.
    struct Job {
        std::size_t n = 0, next = 0, done = 0;
        const void* f = nullptr;
        void (*call)(const void*, std::size_t) = nullptr;
        std::exception_ptr error;
    };

    // Takes job's next item and runs it outside the lock (held on entry and on return).
    void take(Job& job, std::unique_lock<std::mutex>& lock) {
        const std::size_t i = job.next++;
        if (job.next == job.n) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        lock.unlock();
        std::exception_ptr error;
        try {
            job.call(job.f, i);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !job.error) job.error = error;
        if (++job.done == job.n) finished_.notify_all();
    }

    // Starts the helpers (under the lock).
    void start() {
        started_ = true;
        try {
            threads_.reserve(wanted_);
            for (std::size_t t = 0; t < wanted_; ++t) threads_.emplace_back([this] { serve(); });
        } catch (const std::exception&) {
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            take(*jobs_.front(), lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, finished_;
    std::vector<Job*> jobs_;
    bool stop_ = false, started_ = false;
    const std::size_t wanted_;
    std::vector<std::thread> threads_;
};

// Calls f(begin, end) for consecutive blocks of at most `block` indices covering [0, n), on the
// helpers' threads too when there are any (null: none).
template <class F>
void each_block(Helpers* helpers, std::size_t n, std::size_t block, F&& f) {
    const std::size_t blocks = (n + block - 1) / block;
    if (helpers == nullptr || blocks < 2) {
        if (n > 0) f(std::size_t{0}, n);
        return;
    }
    helpers->run(blocks, [&](std::size_t k) { f(k * block, std::min(n, (k + 1) * block)); });
}

}  // namespace vaxo
