// Splitting a loop over [0, n) across the machine's cores.
//
// The loops run on the threads of one pool per process (ThreadPool), kept
// from loop to loop; a Team bounds the threads of one parallel region and of
// the loops nested in it. parallel_for hands each worker one contiguous block
// of indices, so the body sees the same order within a block as a serial
// loop. An exception thrown by a body never escapes a worker: the first one is
// kept and rethrown in the calling thread after every block has returned; the
// loop's other items then start no more, and a team that can be stopped
// (Team::Team(threads, stop)) stops every loop of its region.
// parallel_tally and for_each_dynamic build on it for the kernel families;
// Helpers lend pool threads to work that its owner shares out itself (a
// pipeline, a queue). No kernel starts threads of its own. free_cores tells
// how many cores other processes leave free now, which sizes the kernels'
// threads (recent_free_cores) and those of pools whose idle workers spin.
// WorkerVector holds workers' node-sized buffers, handed back to the system
// when freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <functional>
#include <new>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <pthread.h>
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
inline std::size_t read_thread_limit() {
    const char* text = std::getenv("VAXO_NUM_THREADS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || text[0] == '-') return 0;
    return static_cast<std::size_t>(std::min<unsigned long long>(value, SIZE_MAX - 1));
}

// The state of the process that the core makes once lives at namespace scope, made when the
// library loads or kept in atomics, never in a function's static: a fork while another thread
// makes such a static leaves it half made in the child, whose first use then waits for ever.
namespace process_state {
inline std::atomic<std::size_t> thread_limit_read{0};  // thread_limit() + 1 once read; 0 before
inline std::atomic<std::int64_t> free_cores_read_at{0};  // steady-clock ticks of the reading; 0: none yet
inline std::atomic<std::size_t> free_cores_read{0};
}  // namespace process_state

inline std::size_t thread_limit() {
    std::size_t read = process_state::thread_limit_read.load(std::memory_order_relaxed);
    if (read == 0) {
        // Threads that read it at once read the same value.
        read = read_thread_limit() + 1;
        process_state::thread_limit_read.store(read, std::memory_order_relaxed);
    }
    return read - 1;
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

// How long a reading of free_cores() sizes the kernels' teams: the reading costs some hundreds
// of microseconds on a busy machine (a /proc file per thread), more than many kernels' calls.
inline constexpr std::chrono::milliseconds kFreeCoresKept{20};

// free_cores() as read at most kFreeCoresKept ago (by whichever thread came first after that):
// the threads of a kernel's call. A thread that waits for a core holds up the others at every
// hand-over, so a kernel sized from every core runs slower on a busy machine than on one thread.
inline std::size_t recent_free_cores() {
    std::atomic<std::int64_t>& read_at = process_state::free_cores_read_at;
    std::atomic<std::size_t>& cores = process_state::free_cores_read;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t kept =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFreeCoresKept).count();
    std::int64_t last = read_at.load(std::memory_order_relaxed);
    if ((last == 0 || now - last >= kept) &&
        read_at.compare_exchange_strong(last, now, std::memory_order_relaxed))
        cores.store(free_cores(), std::memory_order_relaxed);
    const std::size_t read = cores.load(std::memory_order_relaxed);
    return read == 0 ? free_cores() : read;  // another thread's first reading is on its way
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

    // The process's cache, made when the library loads and never destroyed: buffers of static
    // objects may come back at exit.
    static PageCache& instance();

#if defined(__linux__)
    // A block of at least `bytes` bytes.
    void* take(std::size_t bytes) {
        const std::size_t page = page_bytes();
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
    static PageCache* const instance_;
    mutable std::mutex mutex_;

    friend void pool_prepare_fork();
    friend void pool_after_fork_parent();
    friend void pool_after_fork_child();
};

// The pages of one strand of work (a lane of a tree search): the blocks of the page cache that
// the large buffers made while it is the calling thread's (see Scope) take, kept when they are
// freed for its next buffers, and handed back to the cache only when it ends. A request takes
// the smallest kept block that holds it, whole. What it holds therefore follows from the buffers
// its own work asks for, in their order, never from what other threads do meanwhile: work dealt
// into strands, each run by one thread at a time, holds the same memory whatever the number of
// threads that run it and the order in which they come. A buffer that outlives its strand goes
// back to the cache when it is freed.
class WorkPages {
public:
    WorkPages(const WorkPages&) = delete;
    WorkPages& operator=(const WorkPages&) = delete;
    WorkPages() = default;
#if defined(__linux__)
    ~WorkPages() {
        std::vector<void*> kept;
        {
            const std::lock_guard<std::mutex> lock(mutex());
            for (const Block& block : blocks_) {
                owners().erase(block.p);
                if (!block.in_use) kept.push_back(block.p);
            }
        }
        for (void* p : kept) PageCache::instance().give(p);
    }
#endif

    // Makes `pages` the calling thread's while it lives (null: none).
    class Scope {
    public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit Scope(WorkPages* pages) : previous_(current_) { current_ = pages; }
        ~Scope() { current_ = previous_; }

    private:
        WorkPages* const previous_;
    };

    // Bytes of its blocks, in use or kept.
    std::size_t held() const {
        std::size_t bytes = 0;
#if defined(__linux__)
        const std::lock_guard<std::mutex> lock(mutex());
        for (const Block& block : blocks_) bytes += block.bytes;
#endif
        return bytes;
    }

    // A block of at least `bytes` bytes for a buffer of the calling thread: from its pages when it
    // has some, else from the page cache. Pages that keep no block large enough hand their largest
    // kept block back for a new one, so that what they hold only grows.
    static void* take(std::size_t bytes) {
#if defined(__linux__)
        WorkPages* const pages = current_;
        if (pages == nullptr) return PageCache::instance().take(bytes);
        const std::size_t page = static_cast<std::size_t>(std::max(sysconf(_SC_PAGESIZE), 1L));
        if (bytes > SIZE_MAX - page) throw std::bad_alloc();
        bytes = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
        void* replaced = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex());
            std::vector<Block>& blocks = pages->blocks_;
            Block* found = nullptr;
            Block* largest = nullptr;
            for (Block& block : blocks) {
                if (block.in_use) continue;
                if (block.bytes >= bytes && (found == nullptr || block.bytes < found->bytes)) found = &block;
                if (largest == nullptr || block.bytes > largest->bytes) largest = &block;
            }
            if (found != nullptr) {
                found->in_use = true;
                return found->p;
            }
            if (largest != nullptr) {
                replaced = largest->p;
                owners().erase(replaced);
                *largest = blocks.back();
                blocks.pop_back();
            }
            blocks.reserve(blocks.size() + 1);
            owners().reserve(owners().size() + 1);
        }
        // The block replaced goes back first: the cache may give its pages again.
        if (replaced != nullptr) PageCache::instance().give(replaced);
        void* p = PageCache::instance().take(bytes);
        const std::lock_guard<std::mutex> lock(mutex());
        pages->blocks_.push_back({p, bytes, true});
        owners().emplace(p, pages);
        return p;
#else
        return ::operator new(bytes);
#endif
    }

    // Takes back a block that take() gave.
    static void give(void* p) noexcept {
#if defined(__linux__)
        {
            const std::lock_guard<std::mutex> lock(mutex());
            const auto owner = owners().find(p);
            if (owner != owners().end()) {
                for (Block& block : owner->second->blocks_)
                    if (block.p == p) block.in_use = false;
                return;
            }
        }
        PageCache::instance().give(p);
#else
        ::operator delete(p);
#endif
    }

private:
    struct Block {
        void* p;
        std::size_t bytes;
        bool in_use;
    };

#if defined(__linux__)
    // One lock for the blocks of every strand and their owners: taken only for large buffers
    // (and over a fork, see pool_prepare_fork).
    static std::mutex& mutex() { return *lock_; }
    // The strand that holds each block of a strand.
    static std::unordered_map<void*, WorkPages*>& owners() { return *owners_; }
    // Made when the library loads and never freed: buffers may come back at exit.
    static inline std::mutex* const lock_ = new std::mutex;
    static inline std::unordered_map<void*, WorkPages*>* const owners_ = new std::unordered_map<void*, WorkPages*>;
#endif

    std::vector<Block> blocks_;
    static inline thread_local WorkPages* current_ = nullptr;

    friend void pool_prepare_fork();
    friend void pool_after_fork_parent();
    friend void pool_after_fork_child();
};

// An allocator whose large blocks come from the system's pages (through PageCache, or the pages
// of the calling thread's strand of work, see WorkPages) and go back to them, for the buffers
// that workers make and drop at every node. The C library gives each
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
        if (bytes >= kFreshPagesFrom) return static_cast<T*>(WorkPages::take(bytes));
#endif
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= kFreshPagesFrom) {
            WorkPages::give(p);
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

// Number of workers to use for n items, given a minimum block size: at most the cores free.
inline std::size_t worker_count(std::size_t n, std::size_t min_block = 4096) {
    const std::size_t hw = recent_free_cores();
    std::size_t by_size = n / std::max<std::size_t>(min_block, 1);
    return std::max<std::size_t>(1, std::min(hw, by_size));
}

class Team;

// Thrown by the work of a team that was stopped (see Team::stop): an item of another thread failed,
// or the caller was interrupted.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("the work was stopped") {}
};

// How often the thread that waits for a watched loop (Team::run_watched) asks whether to stop it.
inline constexpr std::chrono::milliseconds kWatchEvery{50};

// How long a thread that has run out of work watches for more before it sleeps: a search hands
// out its loops tens of microseconds apart, and a thread woken from sleep takes about as long
// to come, so that without the wait the threads of the next loop would come when it is over.
inline constexpr std::chrono::microseconds kWatchBeforeSleep{50};

// Waits until done() holds, checking it without a lock, for at most kWatchBeforeSleep, and
// yields the core to threads ready to run meanwhile; whether done() held.
template <class Done>
bool watch_until(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        if (k % 64 == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

// Waits until done() holds or `until` has passed, checking done() without a lock and keeping
// the core (a thread that yields it on a busy machine may not have it back for a time slice);
// whether done() held. For waits as short as the work of the thread that ends them.
template <class Done>
bool watch_until(Done&& done, std::chrono::steady_clock::time_point until) {
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// The process's threads, started when a loop first asks for them and kept for the life of the
// process: starting and joining threads for every loop of a tree's many searches cost more than
// the loops of its smaller nodes. A loop handed out (a Job) lists its items; the thread that
// hands it out runs items too, and pool threads that are idle take the others, each at most as
// many threads as the loop's team allows. Items are claimed one at a time, so a thread that
// finishes early takes the next. Idle threads sleep on a condition, woken only for a loop of
// several items, and only as many as its items and its team can keep busy. After fork() the
// child holds none of the parent's threads: its pool starts new ones when asked. The pool's lock,
// the page cache's and the work pages' are taken before a fork and released on both sides, so
// that the child never finds them held by a thread it does not have.
class ThreadPool {
public:
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process's pool, made when the library loads and never destroyed: its threads outlive
    // static objects at exit.
    static ThreadPool& instance() { return *instance_; }

    // A loop handed out: call(f, item, slot) for each item of [0, n), on at most `most` threads
    // at once; `slot` (below `most`) tells apart the threads that run the loop's items at once,
    // for buffers of their own (the thread that hands it out has slot 0).
    struct Job {
        Team* team = nullptr;
        std::size_t n = 0, most = 1;
        std::atomic<std::size_t> next{0};
        std::size_t joined = 1;               // threads that took a slot, under the lock
        std::atomic<std::size_t> running{0};  // threads that run its items, changed under the lock
        const void* f = nullptr;
        void (*call)(const void*, std::size_t, std::size_t) = nullptr;
        std::exception_ptr error;  // the first an item threw (one other than Stopped first), under the lock
        bool error_stopped = false;  // the error is Stopped
    };

    // Runs the job's items on this thread and the pool's; returns once every item returned, then
    // rethrows the first exception that one threw.
    void run(Job& job);

    // Lists the job for the pool's threads (the thread that hands it out runs items too when
    // `owner_runs`) and wakes as many as it can keep busy.
    void post(Job& job, bool owner_runs);

    // Lets no further item of a job that post() listed start, waits (sleeping) for the items
    // that run to return, then rethrows the first exception that one threw.
    void finish(Job& job);

    // Runs the job's items on the pool's threads alone while this thread waits, calling
    // interrupted() every kWatchEvery meanwhile: once it answers true (or throws) no further item
    // starts, the job's team is stopped and, once every item returned, Stopped (or what it threw)
    // is thrown. Where the pool has no thread, this thread runs the items.
    void run_watched(Job& job, const std::function<bool()>& interrupted);

    // Threads started so far.
    std::size_t threads() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    ThreadPool();
    void serve();
    Job* joinable() const;
    void run_items(Job& job, std::size_t slot);
    // Keeps `error` as the job's (see Job::error), lets no further item of it start and stops its team.
    void fail(Job& job, std::exception_ptr error, bool stopped);

    static ThreadPool* const instance_;
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> posted_{0};   // jobs handed out so far
    std::atomic<std::size_t> spinning_{0};   // idle threads that watch posted_ before they sleep
    // Pointers, made anew in a forked child: the parent's threads may have waited on them.
    std::condition_variable* work_;      // idle threads wait for a job
    std::condition_variable* finished_;  // a job's owner waits for its last items
    std::vector<Job*> jobs_;             // jobs with items not yet taken, in the order given
    std::size_t threads_ = 0, idle_ = 0;
    bool starts_ = true;  // false once the system started no more threads

    friend void pool_prepare_fork();
    friend void pool_after_fork_parent();
    friend void pool_after_fork_child();
};

// The threads of one parallel region: the thread that opens it and up to size() - 1 of the pool's
// threads, which work on any of the loops that the region's threads hand out (a search's loop over
// its columns, and the loops over the rows of each column). A loop handed out by a thread that
// works for a team belongs to that team, so the threads of nested loops never exceed its size.
class Team {
public:
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // A team of `threads` threads (at least 1); the calling thread works for it until it ends.
    explicit Team(std::size_t threads)
        : size_(std::max<std::size_t>(threads, 1)), previous_(current_),
          stop_(previous_ != nullptr ? previous_->stop_ : nullptr) {
        current_ = this;
    }
    // A team that `stop` stops, with the teams opened within it: their threads start no further
    // item once it is set, and the work that reads it (throw_if_stopped) throws Stopped.
    Team(std::size_t threads, std::atomic<bool>& stop)
        : size_(std::max<std::size_t>(threads, 1)), previous_(current_), stop_(&stop) {
        current_ = this;
    }
    ~Team() {
        if (current_ == this) current_ = previous_;
    }

    std::size_t size() const { return size_; }

    // The team the calling thread works for (null: none).
    static Team* current() { return current_; }

    // Calls f(i, w) for i in [0, n) on this thread and up to `workers` - 1 other threads of the
    // team at once, handing the next i to whichever is free; w < workers tells apart the threads
    // that run at once, for buffers of their own (this thread's is 0). Returns once every call
    // has returned, and then rethrows the first exception that one threw.
    template <class F>
    void run_workers(std::size_t n, std::size_t workers, F&& f) {
        workers = std::min({workers, n, size_});
        if (workers <= 1) {
            for (std::size_t i = 0; i < n; ++i) f(i, std::size_t{0});
            return;
        }
        ThreadPool::Job job;
        job.team = this;
        job.n = n;
        job.most = workers;
        job.f = static_cast<const void*>(&f);
        job.call = [](const void* g, std::size_t i, std::size_t w) {
            (*static_cast<const std::remove_reference_t<F>*>(g))(i, w);
        };
        ThreadPool::instance().run(job);
    }

    // Calls f(i, w) as run_workers does on up to `workers` of the pool's threads while this thread
    // waits, asking interrupted() every kWatchEvery whether to stop (see ThreadPool::run_watched).
    // A team of one thread runs them on this thread alone, unwatched.
    template <class F>
    void run_watched(std::size_t n, std::size_t workers, F&& f, const std::function<bool()>& interrupted) {
        if (size_ < 2 || workers < 1) {
            run_workers(n, 1, f);
            return;
        }
        ThreadPool::Job job;
        job.team = this;
        job.n = n;
        job.most = std::min(workers, size_ - 1) + 1;  // slot 0 is this thread's, which runs none
        job.f = static_cast<const void*>(&f);
        job.call = [](const void* g, std::size_t i, std::size_t w) {
            (*static_cast<const std::remove_reference_t<F>*>(g))(i, w);
        };
        ThreadPool::instance().run_watched(job, interrupted);
    }

    // Whether the team was stopped (never for a team that cannot be).
    bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

    // Stops the team, where it can be stopped.
    void stop() {
        if (stop_ != nullptr) stop_->store(true, std::memory_order_relaxed);
    }

    // Calls f(i) for i in [0, n) on every thread of the team that is free.
    template <class F>
    void run(std::size_t n, F&& f) {
        run_workers(n, size_, [&f](std::size_t i, std::size_t) { f(i); });
    }

private:
    friend class ThreadPool;
    friend class Helpers;

    // A team that the calling thread does not enter: the team of a thread's helpers, which may
    // outlive the teams that thread opens meanwhile.
    Team(std::size_t threads, bool)
        : size_(std::max<std::size_t>(threads, 1)), previous_(nullptr), stop_(nullptr) {}

    const std::size_t size_;
    std::atomic<std::size_t> active_{1};  // threads at work for the team, changed under the pool's lock
    Team* const previous_;
    std::atomic<bool>* const stop_;  // set once the team is stopped (null: it cannot be)
    static inline thread_local Team* current_ = nullptr;
};

// Throws Stopped when the team the calling thread works for was stopped: work that runs long
// between the pool's items reads it.
inline void throw_if_stopped() {
    const Team* team = Team::current();
    if (team != nullptr && team->stopped()) throw Stopped();
}

// Stops the team the calling thread works for, where it can be stopped: its other threads start
// no further item once the calling thread's work failed.
inline void stop_own_team() {
    if (Team* team = Team::current()) team->stop();
}

// Calls g(team) with the team the calling thread works for, or with a team of `threads` threads
// opened for the call.
template <class G>
void in_team(std::size_t threads, G&& g) {
    if (Team* team = Team::current()) {
        g(*team);
        return;
    }
    Team team(threads);
    g(team);
}

// Pool threads that lend a hand with the work of the thread that makes them (the owner), for
// work that the owner shares out itself (a pipeline of stages, a queue of columns): help(slot)
// runs on up to `helpers` of the pool's threads at once as they come free, `slot` in
// [1, helpers] telling apart those at work at once. No helper may be needed: the pool may have
// no thread free, so the owner must be able to do all the work alone, and never waits for a
// helper that has not started. stop() (and the destructor) lets no further helper start and
// waits, sleeping, for those at work to return: `help` and what it reads must outlive them.
class Helpers {
public:
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Helpers of the team the calling thread works for, or of a team of their own (the owner
    // and `helpers` threads) that the calling thread does not enter.
    template <class F>
    Helpers(std::size_t helpers, const F& help) {
        if (helpers == 0) return;
        Team* team = Team::current();
        if (team == nullptr) {
            own_.reset(new Team(helpers + 1, false));
            team = own_.get();
        }
        job_.team = team;
        job_.n = helpers;
        job_.most = helpers + 1;
        job_.f = static_cast<const void*>(&help);
        job_.call = [](const void* g, std::size_t, std::size_t slot) { (*static_cast<const F*>(g))(slot); };
        ThreadPool::instance().post(job_, false);
        posted_ = true;
    }

    ~Helpers() {
        try {
            stop();
        } catch (...) {  // the owner learns of a helper's failure through their work
        }
    }

    // Lets no further helper start and waits for those at work to return; rethrows the first
    // exception one threw.
    void stop() {
        if (!posted_) return;
        posted_ = false;
        ThreadPool::instance().finish(job_);
    }

private:
    std::unique_ptr<Team> own_;
    ThreadPool::Job job_;
    bool posted_ = false;
};

#if defined(__linux__)
inline void pool_prepare_fork() {
    WorkPages::mutex().lock();
    PageCache::instance().mutex_.lock();
    ThreadPool::instance().mutex_.lock();
}
inline void pool_after_fork_parent() {
    ThreadPool::instance().mutex_.unlock();
    PageCache::instance().mutex_.unlock();
    WorkPages::mutex().unlock();
}
inline void pool_after_fork_child() {
    PageCache::instance().mutex_.unlock();
    WorkPages::mutex().unlock();
    ThreadPool& pool = ThreadPool::instance();
    // Only the thread that forked lives on: the jobs listed and the threads waiting are the
    // parent's. The conditions are left as they are (threads of the parent waited on them).
    pool.work_ = new std::condition_variable;
    pool.finished_ = new std::condition_variable;
    pool.jobs_.clear();
    pool.threads_ = pool.idle_ = 0;
    pool.spinning_.store(0, std::memory_order_relaxed);
    pool.starts_ = true;
    ThreadPool::instance().mutex_.unlock();
}
#endif

inline ThreadPool::ThreadPool()
    : work_(new std::condition_variable), finished_(new std::condition_variable) {
#if defined(__linux__)
    pthread_atfork(pool_prepare_fork, pool_after_fork_parent, pool_after_fork_child);
#endif
}

inline ThreadPool* const ThreadPool::instance_ = new ThreadPool;

// Made after the pool (defined before it in every file), whose fork handlers hold the cache's
// lock over a fork too.
inline PageCache* const PageCache::instance_ = new PageCache;

inline PageCache& PageCache::instance() { return *instance_; }

inline void ThreadPool::run_items(Job& job, std::size_t slot) {
    for (std::size_t i = job.next++; i < job.n; i = job.next++) {
        if (job.team->stopped()) {
            fail(job, std::make_exception_ptr(Stopped()), true);
            break;
        }
        try {
            job.call(job.f, i, slot);
        } catch (const Stopped&) {
            fail(job, std::current_exception(), true);
        } catch (...) {
            fail(job, std::current_exception(), false);
        }
    }
}

inline void ThreadPool::fail(Job& job, std::exception_ptr error, bool stopped) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!job.error || (job.error_stopped && !stopped)) {
            job.error = std::move(error);
            job.error_stopped = stopped;
        }
    }
    // Its results are dropped: the items not yet taken are taken by no one.
    job.next.fetch_add(job.n, std::memory_order_relaxed);
    job.team->stop();
}

// A listed job that an idle thread may join: items left, a slot free and room in its team
// (under the lock).
inline ThreadPool::Job* ThreadPool::joinable() const {
    for (Job* job : jobs_)
        if (job->next.load(std::memory_order_relaxed) < job->n && job->joined < job->most &&
            job->team->active_.load(std::memory_order_relaxed) < job->team->size_)
            return job;
    return nullptr;
}

inline void ThreadPool::post(Job& job, bool owner_runs) {
    Team& team = *job.team;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Threads enough for the team, started once: a thread that cannot start leaves the loops
    // to fewer threads.
    while (starts_ && threads_ + 1 < team.size_) {
        try {
            std::thread([this] { serve(); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            starts_ = false;
        }
    }
    jobs_.push_back(&job);
    posted_.fetch_add(1, std::memory_order_release);
    // As many threads as the items and the team can keep busy; those watching come unwoken.
    const std::size_t active = team.active_.load(std::memory_order_relaxed);
    const std::size_t room = team.size_ > active ? team.size_ - active : 0;
    const std::size_t items = owner_runs ? job.n - 1 : job.n;
    const std::size_t wanted = std::min({items, job.most - 1, room, threads_});
    const std::size_t watching = spinning_.load(std::memory_order_relaxed);
    for (std::size_t k = wanted > watching ? std::min(wanted - watching, idle_) : 0; k > 0; --k) work_->notify_one();
}

inline void ThreadPool::finish(Job& job) {
    // Items not yet taken are taken by no one: a thread that joins finds none left.
    job.next.fetch_add(job.n, std::memory_order_relaxed);
    watch_until([&job] { return job.running.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    finished_->wait(lock, [&job] { return job.running.load(std::memory_order_relaxed) == 0; });
    if (job.error) std::rethrow_exception(job.error);
}

inline void ThreadPool::run(Job& job) {
    post(job, true);
    run_items(job, 0);
    finish(job);
}

inline void ThreadPool::run_watched(Job& job, const std::function<bool()>& interrupted) {
    post(job, false);
    std::unique_lock<std::mutex> lock(mutex_);
    if (threads_ == 0) {
        lock.unlock();
        run_items(job, 0);
        finish(job);
        return;
    }
    const auto ended = [&job] {
        return job.next.load(std::memory_order_relaxed) >= job.n && job.running.load(std::memory_order_relaxed) == 0;
    };
    bool asking = static_cast<bool>(interrupted);
    while (!finished_->wait_for(lock, kWatchEvery, ended)) {
        if (!asking) continue;
        lock.unlock();
        try {
            if (interrupted()) {
                asking = false;
                fail(job, std::make_exception_ptr(Stopped()), true);
            }
        } catch (...) {
            asking = false;
            fail(job, std::current_exception(), false);
        }
        lock.lock();
    }
    lock.unlock();
    finish(job);
}

inline void ThreadPool::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool watched = false;  // since this thread last had work
    for (;;) {
        Job* job = joinable();
        if (job == nullptr && !watched) {
            // Watch for the next job a while, then look again under the lock.
            const std::uint64_t seen = posted_.load(std::memory_order_acquire);
            spinning_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            watch_until([&] { return posted_.load(std::memory_order_acquire) != seen; });
            lock.lock();
            spinning_.fetch_sub(1, std::memory_order_relaxed);
            watched = true;
            continue;
        }
        if (job == nullptr) {
            ++idle_;
            work_->wait(lock);
            --idle_;
            watched = false;
            continue;
        }
        watched = false;
        const std::size_t slot = job->joined++;
        ++job->running;
        Team& team = *job->team;
        ++team.active_;
        lock.unlock();
        Team* const outside = Team::current_;
        Team::current_ = &team;
        run_items(*job, slot);
        Team::current_ = outside;
        lock.lock();
        --team.active_;
        if (--job->running == 0) finished_->notify_all();
    }
}

// Calls body(begin, end, worker) for consecutive blocks covering [0, n), one block per worker
// (worker w takes the block after worker w - 1's), on the threads of the calling thread's team
// or of a team opened for the call. At most available_cores() workers, whatever the caller
// asks for.
template <class Body>
void parallel_for(std::size_t n, std::size_t workers, Body&& body) {
    workers = std::min({workers, n, available_cores()});
    if (workers <= 1 || n < 2) {
        body(std::size_t{0}, n, std::size_t{0});
        return;
    }
    in_team(workers, [&](Team& team) {
        team.run_workers(workers, workers, [&](std::size_t w, std::size_t) {
            body(n * w / workers, n * (w + 1) / workers, w);
        });
    });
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
// scratch. The workers are threads of the calling thread's team, or of a team
// opened for the call.
template <class F>
void for_each_dynamic_worker(std::size_t count, std::size_t workers, F&& f) {
    workers = std::max<std::size_t>(1, std::min({workers, count, available_cores()}));
    in_team(workers, [&](Team& team) { team.run_workers(count, workers, f); });
}

// Calls f(k) for k in [0, count), handing the next k to whichever worker is
// free, for items of unequal cost.
template <class F>
void for_each_dynamic(std::size_t count, std::size_t workers, F&& f) {
    for_each_dynamic_worker(count, workers, [&f](std::size_t k, std::size_t) { f(k); });
}

// The blocks in which each_block(team, n, block, f) cuts [0, n): 1 when it runs on this thread alone.
inline std::size_t block_count(const Team* team, std::size_t n, std::size_t block) {
    const std::size_t blocks = (n + block - 1) / block;
    return team == nullptr || team->size() < 2 || blocks < 2 ? 1 : blocks;
}

// Calls f(begin, end) for consecutive blocks of at most `block` indices covering [0, n), on the
// team's threads too when there is one (null: none); one block [0, n) on this thread alone.
template <class F>
void each_block(Team* team, std::size_t n, std::size_t block, F&& f) {
    const std::size_t blocks = block_count(team, n, block);
    if (blocks == 1) {
        if (n > 0) f(std::size_t{0}, n);
        return;
    }
    team->run(blocks, [&](std::size_t k) { f(k * block, std::min(n, (k + 1) * block)); });
}

// Integer tallies of n items into n_bins bins, counted by blocks of at least `block` items on
// the team's threads (null: this thread alone): body(begin, end, counts) adds the items
// [begin, end) to counts[0, n_bins). Returns the summed counts, which do not depend on the
// threads. A block holds at least n_bins items, so that the blocks' tables hold no more counters
// than there are items and bins; the tables are workers' buffers (see WorkerVector).
template <class Body>
WorkerVector<std::int64_t> team_tally(Team* team, std::size_t n, std::size_t n_bins, std::size_t block,
                                      Body&& body) {
    block = std::max({block, n_bins, std::size_t{1}});
    const std::size_t blocks = block_count(team, n, block);
    WorkerVector<std::int64_t> counts(blocks * n_bins, 0);
    each_block(team, n, block, [&](std::size_t begin, std::size_t end) {
        body(begin, end, counts.data() + begin / block * n_bins);
    });
    for (std::size_t b = 1; b < blocks; ++b)
        for (std::size_t j = 0; j < n_bins; ++j) counts[j] += counts[b * n_bins + j];
    counts.resize(n_bins);
    return counts;
}

}  // namespace vaxo
