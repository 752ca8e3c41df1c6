#include "vaxo/neighbours.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

// The k + 1 smallest distances of one row, ascending, with their rows; a later row of an equal
// distance comes after an earlier one.
struct Smallest {
    std::vector<double> distance;
    std::vector<std::int64_t> row;
    std::size_t size = 0;

    explicit Smallest(std::size_t capacity) : distance(capacity), row(capacity) {}
    void clear() { size = 0; }
    void offer(double v, std::int64_t j) {
        const std::size_t capacity = distance.size();
        if (size == capacity && !(v < distance[capacity - 1])) return;
        std::size_t at = size < capacity ? size++ : capacity - 1;
        while (at > 0 && v < distance[at - 1]) {
            distance[at] = distance[at - 1];
            row[at] = row[at - 1];
            --at;
        }
        distance[at] = v;
        row[at] = j;
    }
    bool strictly_ascending() const {
        for (std::size_t i = 1; i < size; ++i)
            if (!(distance[i - 1] < distance[i])) return false;
        return true;
    }
};

}  // namespace

// Sums of 8 rows' squared distances at once in four lanes of two (GCC and Clang vector types:
// every lane is computed as the scalar code would, in the same order).
typedef double Pair __attribute__((vector_size(16)));
constexpr std::size_t kGroup = 8;

bool nearest_rows(const double* x, std::size_t n, std::size_t d, std::size_t k,
                  std::int64_t* nearest, std::size_t workers) {
    for (std::size_t i = 0; i < n * d; ++i)
        if (std::isnan(x[i])) return false;
    // Rows in groups of 8, each group's values column by column (8 values of column 0, then of
    // column 1, ...), padded with zeros: one row's distances to a group are summed in registers.
    const std::size_t groups = (n + kGroup - 1) / kGroup;
    std::vector<double> grouped(groups * kGroup * d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < d; ++c)
            grouped[(i / kGroup) * kGroup * d + c * kGroup + i % kGroup] = x[i * d + c];
    std::atomic<bool> determined{true};
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        Smallest smallest(k + 1);
        for (std::size_t i = begin; i < end && determined.load(std::memory_order_relaxed); ++i) {
            smallest.clear();
            const double* query = x + i * d;
            for (std::size_t g = 0; g < groups; ++g) {
                Pair s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
                const double* values = grouped.data() + g * kGroup * d;
                for (std::size_t c = 0; c < d; ++c, values += kGroup) {
                    const Pair q = {query[c], query[c]};
                    Pair v0, v1, v2, v3;
                    std::memcpy(&v0, values, sizeof(Pair));
                    std::memcpy(&v1, values + 2, sizeof(Pair));
                    std::memcpy(&v2, values + 4, sizeof(Pair));
                    std::memcpy(&v3, values + 6, sizeof(Pair));
                    // In column order, without fused multiply-adds (the build turns them off).
                    const Pair t0 = q - v0, t1 = q - v1, t2 = q - v2, t3 = q - v3;
                    s0 += t0 * t0;
                    s1 += t1 * t1;
                    s2 += t2 * t2;
                    s3 += t3 * t3;
                }
                const double sums[kGroup] = {s0[0], s0[1], s1[0], s1[1], s2[0], s2[1], s3[0], s3[1]};
                const std::size_t first = g * kGroup;
                const std::size_t size = std::min(kGroup, n - first);
                for (std::size_t j = 0; j < size; ++j)
                    smallest.offer(sums[j], static_cast<std::int64_t>(first + j));
            }
            if (!smallest.strictly_ascending()) {
                determined.store(false, std::memory_order_relaxed);
                return;
            }
            std::copy(smallest.row.begin(), smallest.row.begin() + static_cast<std::ptrdiff_t>(k),
                      nearest + i * k);
        }
    });
    return determined.load();
}

}  // namespace vaxo
