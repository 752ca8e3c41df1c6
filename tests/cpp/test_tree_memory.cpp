// What the binned drift search of a node holds while it scores a column of many categories
// against a scored column of many bins: memory of the order of the node's rows and of the
// categories and bins, never of the categories times the bins. The allocations of this binary
// are counted (a replacement of the global operator new) while a test asks for it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "check.hpp"
#include "vaxo/tree.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0}, peak{0};

// Each block leads with its size, so that delete knows what it frees.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t n) {
    auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = n;
    if (counting.load(std::memory_order_relaxed)) {
        const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
        std::int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return block + kHeader;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    if (counting.load(std::memory_order_relaxed))
        live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)));
    std::free(block);
}

// The most bytes held at once by what `f` allocates.
template <class F>
std::int64_t peak_bytes(F&& f) {
    live = 0;
    peak = 0;
    counting = true;
    f();
    counting = false;
    return peak.load();
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

using namespace vaxo::tree;

TEST_CASE(binned_search_of_many_categories_holds_no_table_of_categories_by_bins) {
    // 1,500 categories split against 1,500 bins over 6,000 rows a sample: a table of categories
    // by bins would take tens of MB.
    constexpr std::int32_t kCategories = 1500, kBins = 1500;
    constexpr std::size_t kRows = 6000;
    std::mt19937 rng(3);
    const auto draw = [&](std::int32_t n) {
        std::vector<std::int32_t> codes(kRows);
        for (auto& c : codes) c = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
        return codes;
    };
    const std::vector<std::int32_t> split_x = draw(kCategories), split_y = draw(kCategories);
    const std::vector<std::int32_t> bins_x = draw(kBins), bins_y = draw(kBins);
    std::vector<std::int64_t> rows(kRows);
    for (std::size_t i = 0; i < kRows; ++i) rows[i] = static_cast<std::int64_t>(i);
    Column column;
    column.kind = ColumnKind::kCategorical;
    column.codes_x = {split_x.data(), kRows};
    column.codes_y = {split_y.data(), kRows};
    column.n_codes = kCategories;
    for (const DriftKind measure : {DriftKind::kPsi, DriftKind::kJensenShannon}) {
        BinnedOperands op;
        op.bins_x = {bins_x.data(), kRows};
        op.bins_y = {bins_y.data(), kRows};
        op.n_bins = kBins;
        op.measure = measure;
        op.categorical = true;
        Policy policy;
        policy.min_samples = 2;
        const TreeWorkspace tree(kRows, kRows, {column}, op, policy);
        const Span<std::int64_t> all{rows.data(), kRows};
        BestSplit serial, other;
        const std::int64_t held = peak_bytes([&] { serial = tree.best_split(all, all, 1, &other); });
        CHECK(serial.best.column == 0 && serial.best.categorical);
        CHECK(held < 4 * 1024 * 1024);
        // Threads change nothing.
        BestSplit threaded_other;
        const BestSplit threaded = tree.best_split(all, all, 3, &threaded_other);
        CHECK(threaded.best.code == serial.best.code && threaded.score == serial.score);
        CHECK(threaded.band.size() == serial.band.size());
        CHECK(threaded_other.best.code == other.best.code && threaded_other.score == other.score);
    }
}

// A grown tree of depth 3 over rows enough for many blocks: each node's mask and count are those of
// the rows whose deepest node is it or below it, found here by walking each row's path on its own.
TEST_CASE(grown_tree_masks_and_counts_are_those_of_the_rows_paths) {
    vaxo::tree::GrownTree grown;
    const std::int32_t parents[] = {-1, 0, 0, 1, 1, 2, 2, 5, 5};
    for (const std::int32_t parent : parents) {
        vaxo::tree::GrownNode node;
        node.parent = parent;
        grown.nodes.push_back(node);
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> deepest(0, 8);
    for (std::size_t r = 0; r < 200000; ++r) grown.deepest_x.push_back(deepest(random));
    for (std::size_t r = 0; r < 1000; ++r) grown.deepest_y.push_back(deepest(random));
    for (const bool y : {false, true}) {
        const std::vector<std::int32_t>& rows = y ? grown.deepest_y : grown.deepest_x;
        std::vector<std::vector<std::uint8_t>> masks(grown.nodes.size(), std::vector<std::uint8_t>(rows.size(), 7));
        std::vector<std::uint8_t*> out;
        for (std::vector<std::uint8_t>& mask : masks) out.push_back(mask.data());
        const std::vector<std::size_t> counts = grown.node_masks(y, out.data());
        for (std::size_t n = 0; n < grown.nodes.size(); ++n) {
            std::size_t held = 0;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                bool on_path = false;
                for (std::int32_t k = rows[r]; k >= 0; k = parents[k]) on_path |= k == static_cast<std::int32_t>(n);
                CHECK(masks[n][r] == (on_path ? 1 : 0));
                held += on_path;
            }
            CHECK(counts[n] == held);
        }
    }
}
