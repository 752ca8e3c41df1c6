// Data-quality kernels: distinct values, equal columns and duplicate rows.
#include "vaxo/quality.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "vaxo/hashing.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

// The bits of a non-NaN double with -0.0 read as 0.0, so equal numbers have equal keys.
inline std::uint64_t number_key(double v) {
    v += 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();

// Distinct 64-bit keys in order of insertion, each with the payload it came with first.
class KeyTable {
public:
    KeyTable() : slots_(16, kEmpty) {}

    void add(std::uint64_t key, std::int64_t payload) {
        std::size_t s = mix64(key) & (slots_.size() - 1);
        for (std::size_t id = slots_[s]; id != kEmpty; id = slots_[s]) {
            if (keys_[id] == key) return;
            s = (s + 1) & (slots_.size() - 1);
        }
        slots_[s] = keys_.size();
        keys_.push_back(key);
        payloads_.push_back(payload);
        if (2 * keys_.size() > slots_.size()) grow();
    }

    const std::vector<std::uint64_t>& keys() const { return keys_; }
    const std::vector<std::int64_t>& payloads() const { return payloads_; }

private:
    void grow() {
        std::vector<std::size_t> slots(2 * slots_.size(), kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t id = 0; id < keys_.size(); ++id) {
            std::size_t s = mix64(keys_[id]) & mask;
            while (slots[s] != kEmpty) s = (s + 1) & mask;
            slots[s] = id;
        }
        slots_.swap(slots);
    }

    std::vector<std::size_t> slots_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> payloads_;
};

constexpr std::size_t kRecentKeys = 256;

// First appearances over blocks in parallel, merged in block order, which
// keeps the order of first appearance over all values. key_of(i, key) returns
// false for a missing value.
template <class KeyOf>
std::vector<std::int64_t> first_appearances_of(std::size_t n, KeyOf key_of) {
    const std::size_t workers = worker_count(n, kParallelBlock);
    std::vector<KeyTable> tables(workers);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        KeyTable& table = tables[w];
        // Keys met before, direct-mapped: a column of few categories rarely
        // reaches the table.
        std::array<std::uint64_t, kRecentKeys> recent;
        std::array<bool, kRecentKeys> filled{};
        std::uint64_t key = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (!key_of(i, key)) continue;
            const std::size_t slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 56);
            if (filled[slot] && recent[slot] == key) continue;
            table.add(key, static_cast<std::int64_t>(i));
            recent[slot] = key;
            filled[slot] = true;
        }
    });
    if (workers == 1) return tables[0].payloads();
    KeyTable all;
    for (const KeyTable& table : tables)
        for (std::size_t k = 0; k < table.keys().size(); ++k)
            all.add(table.keys()[k], table.payloads()[k]);
    return all.payloads();
}

// Values per worker below which a scan that spends a few cycles per value is
// not split: below it, starting threads costs more than they save, and much
// more on a machine whose cores are busy.
constexpr std::size_t kScanBlock = std::size_t{1} << 20;

// Integer columns whose values span fewer than this many numbers are read
// through a table indexed by value instead of a hash table.
constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 16;

// The smallest and largest of x[0, n), n > 0.
std::pair<std::int64_t, std::int64_t> int_range(const std::int64_t* x, std::size_t n) {
    const std::size_t workers = worker_count(n, kScanBlock);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges(workers, {x[0], x[0]});
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::int64_t low = x[begin], high = x[begin];
        for (std::size_t i = begin; i < end; ++i) {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        ranges[w] = {low, high};
    });
    std::pair<std::int64_t, std::int64_t> all = ranges[0];
    for (const auto& range : ranges) {
        all.first = std::min(all.first, range.first);
        all.second = std::max(all.second, range.second);
    }
    return all;
}

// First appearances of integers in [low, low + span): each block notes the
// first position of every value, the earliest block's note wins, and the
// values are ordered by those positions.
std::vector<std::int64_t> dense_first_appearances(const std::int64_t* x, std::size_t n,
                                                  std::int64_t low, std::size_t span) {
    const std::size_t workers = worker_count(n, kScanBlock);
    std::vector<std::vector<std::int64_t>> firsts(workers);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::vector<std::int64_t>& first = firsts[w];
        first.assign(span, -1);
        for (std::size_t i = begin; i < end; ++i) {
            const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(x[i]) -
                                                       static_cast<std::uint64_t>(low));
            if (first[slot] < 0) first[slot] = static_cast<std::int64_t>(i);
        }
    });
    std::vector<std::int64_t> positions;
    for (std::size_t slot = 0; slot < span; ++slot) {
        for (const auto& first : firsts) {
            if (first[slot] >= 0) {
                positions.push_back(first[slot]);
                break;
            }
        }
    }
    std::sort(positions.begin(), positions.end());
    return positions;
}

// Whether same(i) holds for every i < n. The first block is read alone, since
// columns that differ usually differ early; the rest in parallel, every
// worker stopping once any has found a difference.
template <class Same>
bool all_same(std::size_t n, Same same) {
    constexpr std::size_t kStep = 4096;
    const std::size_t head = std::min(n, kStep);
    for (std::size_t i = 0; i < head; ++i)
        if (!same(i)) return false;
    const std::size_t rest = n - head;
    std::atomic<bool> differ{false};
    parallel_for(rest, worker_count(rest, kScanBlock),
                 [&](std::size_t begin, std::size_t end, std::size_t) {
                     for (std::size_t start = begin; start < end; start += kStep) {
                         if (differ.load(std::memory_order_relaxed)) return;
                         const std::size_t stop = std::min(end, start + kStep);
                         for (std::size_t i = start; i < stop; ++i) {
                             if (!same(head + i)) {
                                 differ.store(true, std::memory_order_relaxed);
                                 return;
                             }
                         }
                     }
                 });
    return !differ.load();
}

void check_key_columns(const KeyColumn* columns, std::size_t n_columns) {
    if (n_columns == 0) throw std::invalid_argument("a row key needs at least one column, got 0");
    for (std::size_t c = 0; c < n_columns; ++c)
        if ((columns[c].ints == nullptr) == (columns[c].floats == nullptr))
            throw std::invalid_argument("key column " + std::to_string(c) +
                                        " must hold either integers or floats");
}

bool same_row(const KeyColumn* columns, std::size_t n_columns, std::size_t a, std::size_t b) {
    for (std::size_t c = 0; c < n_columns; ++c) {
        const KeyColumn& column = columns[c];
        if (column.ints != nullptr ? column.ints[a] != column.ints[b]
                                   : !(column.floats[a] == column.floats[b]))
            return false;
    }
    return true;
}

// Row hashes over all key columns, with 1 in incomplete[i] for a row that
// misses a value. Columns are read one after the other within each block of rows.
void hash_rows(const KeyColumn* columns, std::size_t n_columns, std::size_t n,
               std::uint64_t* hash, std::uint8_t* incomplete) {
    parallel_for(n, worker_count(n, kParallelBlock),
                 [&](std::size_t begin, std::size_t end, std::size_t) {
                     std::fill(hash + begin, hash + end, 0x9e3779b97f4a7c15ULL);
                     std::fill(incomplete + begin, incomplete + end, std::uint8_t{0});
                     for (std::size_t c = 0; c < n_columns; ++c) {
                         const KeyColumn& column = columns[c];
                         const std::uint64_t salt = mix64(c + 1);
                         if (column.ints != nullptr) {
                             for (std::size_t i = begin; i < end; ++i)
                                 hash[i] = mix64(hash[i] ^ (static_cast<std::uint64_t>(column.ints[i]) + salt));
                         } else {
                             for (std::size_t i = begin; i < end; ++i) {
                                 const double v = column.floats[i];
                                 incomplete[i] |= static_cast<std::uint8_t>(std::isnan(v));
                                 hash[i] = mix64(hash[i] ^ (number_key(v) + salt));
                             }
                         }
                         if (column.missing != nullptr)
                             for (std::size_t i = begin; i < end; ++i)
                                 incomplete[i] |= static_cast<std::uint8_t>(column.missing[i] != 0);
                     }
                 });
}

constexpr unsigned kPartitionBits = 8;
constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;

inline std::size_t partition_of(std::uint64_t hash) {
    return static_cast<std::size_t>(hash >> (64 - kPartitionBits));
}

// The complete rows grouped by the top bits of their hashes: rows[offsets[p],
// offsets[p + 1]) are the rows of partition p, ascending.
void partition_rows(const std::uint64_t* hash, const std::uint8_t* incomplete, std::size_t n,
                    std::vector<std::size_t>& rows, std::vector<std::size_t>& offsets) {
    const std::size_t workers = worker_count(n, kParallelBlock);
    std::vector<std::vector<std::size_t>> counts(workers, std::vector<std::size_t>(kPartitions, 0));
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::size_t* mine = counts[w].data();
        for (std::size_t i = begin; i < end; ++i)
            if (!incomplete[i]) ++mine[partition_of(hash[i])];
    });
    offsets.assign(kPartitions + 1, 0);
    std::size_t next = 0;
    for (std::size_t p = 0; p < kPartitions; ++p) {
        offsets[p] = next;
        for (std::size_t w = 0; w < workers; ++w) {
            const std::size_t count = counts[w][p];
            counts[w][p] = next;  // where worker w writes its rows of partition p
            next += count;
        }
    }
    offsets[kPartitions] = next;
    rows.resize(next);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::size_t* at = counts[w].data();
        for (std::size_t i = begin; i < end; ++i)
            if (!incomplete[i]) rows[at[partition_of(hash[i])]++] = i;
    });
}

// Flags the rows of one partition that have an equal row in it.
void flag_duplicates_in(const KeyColumn* columns, std::size_t n_columns, const std::uint64_t* hash,
                        const std::size_t* rows, std::size_t m, std::uint8_t* flags) {
    if (m < 2) return;
    struct Group {
        std::uint64_t hash;
        std::size_t row;
        std::size_t size;
    };
    std::size_t capacity = 16;
    while (capacity < 2 * m) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<std::size_t> slots(capacity, kEmpty);
    std::vector<Group> groups;
    std::vector<std::size_t> group_of(m);
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t row = rows[j];
        const std::uint64_t h = hash[row];
        std::size_t s = h & mask;
        std::size_t g = slots[s];
        while (g != kEmpty &&
               !(groups[g].hash == h && same_row(columns, n_columns, groups[g].row, row))) {
            s = (s + 1) & mask;
            g = slots[s];
        }
        if (g == kEmpty) {
            g = slots[s] = groups.size();
            groups.push_back(Group{h, row, 0});
        }
        ++groups[g].size;
        group_of[j] = g;
    }
    for (std::size_t j = 0; j < m; ++j)
        if (groups[group_of[j]].size > 1) flags[rows[j]] = 1;
}

}  // namespace

std::vector<std::int64_t> first_appearances(const double* x, std::size_t n,
                                            std::int64_t* first_nan) {
    std::atomic<std::size_t> nan_at{kEmpty};
    auto key_of = [x, &nan_at](std::size_t i, std::uint64_t& key) {
        if (std::isnan(x[i])) {
            // Blocks run in parallel: keep the smallest position seen.
            std::size_t seen = nan_at.load(std::memory_order_relaxed);
            while (i < seen && !nan_at.compare_exchange_weak(seen, i)) {
            }
            return false;
        }
        key = number_key(x[i]);
        return true;
    };
    std::vector<std::int64_t> positions = first_appearances_of(n, key_of);
    const std::size_t at = nan_at.load();
    *first_nan = at == kEmpty ? -1 : static_cast<std::int64_t>(at);
    return positions;
}

std::vector<std::int64_t> first_appearances(const std::int64_t* x, std::size_t n) {
    if (n == 0) return {};
    const auto [low, high] = int_range(x, n);
    // Unsigned difference: exact for any pair of int64 values.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (span < kDenseSpan) return dense_first_appearances(x, n, low, static_cast<std::size_t>(span) + 1);
    auto key_of = [x](std::size_t i, std::uint64_t& key) {
        key = static_cast<std::uint64_t>(x[i]);
        return true;
    };
    return first_appearances_of(n, key_of);
}

bool equal_columns(const double* a, const double* b, std::size_t n, bool nan_equal) {
    if (nan_equal)
        return all_same(n, [a, b](std::size_t i) {
            return a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]));
        });
    return all_same(n, [a, b](std::size_t i) { return a[i] == b[i]; });
}

bool equal_columns(const std::int64_t* a, const std::int64_t* b, std::size_t n) {
    return all_same(n, [a, b](std::size_t i) { return a[i] == b[i]; });
}

std::vector<std::uint8_t> duplicated_rows(const KeyColumn* columns, std::size_t n_columns,
                                          std::size_t n_rows) {
    check_key_columns(columns, n_columns);
    std::vector<std::uint8_t> flags(n_rows, 0);
    if (n_rows < 2) return flags;
    std::vector<std::uint64_t> hash(n_rows);
    std::vector<std::uint8_t> incomplete(n_rows);
    hash_rows(columns, n_columns, n_rows, hash.data(), incomplete.data());
    std::vector<std::size_t> rows, offsets;
    partition_rows(hash.data(), incomplete.data(), n_rows, rows, offsets);
    for_each_dynamic(kPartitions, worker_count(n_rows, kParallelBlock), [&](std::size_t p) {
        flag_duplicates_in(columns, n_columns, hash.data(), rows.data() + offsets[p],
                           offsets[p + 1] - offsets[p], flags.data());
    });
    return flags;
}

}  // namespace vaxo
