// Drift between a base sample and a comparison sample of one column: the
// two-sample Kolmogorov-Smirnov statistic, the drift scan's histogram
// breakpoints, and a one-pass summary of many columns for all built-in drift
// measures at once.
//
// A missing value is NaN. Where a result is compared with SciPy, NumPy or
// pandas it is computed in their order of operations, so that it equals
// them bit for bit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vaxo/binning.hpp"  // SampleRange
#include "vaxo/ks.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {

// The statistic of scipy.stats.ks_2samp(a, b) (two-sided): the largest
// distance between the two empirical distribution functions, each step
// (count / size) computed as SciPy computes it. NaN when a sample is empty or
// holds a NaN, as ks_2samp answers then. Sorts a copy of each sample once.
double ks_statistic(const double* a, std::size_t na, const double* b, std::size_t nb);

// Bin edges of the drift scan for a continuous column whose values over both
// datasets have the population standard deviation `std`, the smallest value
// `low` and the largest `high`, among `n_samples` rows. The bin width is
// 3.49 * std / n_samples ** (1/3) and the bin count (high - low) / width,
// capped at max_bins; the ceil(count) + 1 edges are the levels
// np.arange(count + 1) / count * 100 rescaled onto [low, high] in NumPy's
// order of operations, the last one set to `high` itself so that the largest
// value is counted. A constant column (low == high) or an undefined count
// gives the one bin [low, high]. Throws std::invalid_argument when low, high
// or std is not finite.
struct Breakpoints {
    std::vector<double> edges;
    bool capped;  // the bin count was cut to max_bins
};
Breakpoints drift_breakpoints(double std, double low, double high, std::size_t n_samples,
                              std::size_t max_bins);

// A sample of a categorical column given as codes into a table of categories
// (the codes of a column of texts and their keys): row i holds category
// table[codes[i]]; a negative code, or a table entry of -1, is missing. The
// codes are signed integers of `width` bytes (1, 2, 4 or 8).
struct CodedSample {
    const void* codes = nullptr;
    std::size_t n = 0;
    int width = 8;
    const std::int64_t* table = nullptr;
    std::size_t table_size = 0;
};

// One column of a drift scan: the base values a, the comparison values b and
// whether the column is categorical. A coded column (a categorical one) gives
// its samples as codes instead (a and b unused): categories 0 .. n_categories - 1,
// numbered in order of first appearance over the base rows, then the
// comparison rows, and rank[c], the position of category c in ascending order
// of its value. Its summary is the one of the samples as the categories'
// ranks (as numbers). A continuous column may come with the sample_range of
// a and of b (ranges_given), read before: its summary then takes them in
// place of a pass of its own, and refuses values that they do not describe.
struct DriftColumn {
    const double* a = nullptr;
    std::size_t na = 0;
    const double* b = nullptr;
    std::size_t nb = 0;
    bool categorical = false;
    bool ranges_given = false;
    SampleRange range_a{}, range_b{};
    bool coded = false;
    CodedSample coded_a, coded_b;
    std::size_t n_categories = 0;
    const std::int64_t* rank = nullptr;
};

// What every built-in drift measure needs of one column.
struct DriftSummary {
    std::size_t valid_a = 0, valid_b = 0;  // values that are not NaN
    // Continuous columns: whether every value is finite, at least one is
    // present in each sample and their spread is finite; when not, nothing
    // below is computed and the caller takes the measures' own path, which
    // reports the problem.
    bool binned = false;
    bool capped = false;
    double std = 0.0;  // population standard deviation of both samples joined, as pandas
    std::vector<double> edges;
    // Per bin (continuous) or per category in order of first appearance, the
    // base sample's categories first (categorical).
    std::vector<std::int64_t> counts_a, counts_b;
    // The Kolmogorov-Smirnov statistic of the values present (NaN left out of both samples),
    // NaN when a sample has none left.
    double ks = 0.0;
    // ks_pvalue(ks, valid_a, valid_b), when the job was asked for it and both samples hold values.
    bool has_ks_pvalue = false;
    KsPvalue ks_pvalue{0.0, KsAgreement::exact};
};

// Summaries of many columns, computed in parallel over the columns.
// n_samples is the row count of the breakpoint rule; `block` is the run
// length of pandas' sums (see pairwise_sum). Categorical values are compared
// as numbers, -0.0 and 0.0 as one. With ks_pvalues, each column whose
// statistic is computed (categorical, or binned continuous) also gets its
// Kolmogorov-Smirnov p-value, in the same worker.
std::vector<DriftSummary> summarize_drift(const std::vector<DriftColumn>& columns,
                                          std::size_t n_samples, std::size_t block,
                                          std::size_t max_bins, bool ks_pvalues = false);

// The same summaries made by threads of the pool from the job's start; the
// caller takes each column as soon as it is done (in the order they finish),
// so that it can work on one while the others are computed, and summarises a
// column itself when none is done and some are not taken up (the pool may
// have no thread free). The columns' values must outlive the job, whose
// destructor waits for its helpers (and lets them take no further column).
class DriftJob {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    DriftJob(std::vector<DriftColumn> columns, std::size_t n_samples, std::size_t block,
             std::size_t max_bins, bool ks_pvalues = false);
    ~DriftJob();
    DriftJob(const DriftJob&) = delete;
    DriftJob& operator=(const DriftJob&) = delete;

    // Waits for a column not taken yet to be done and returns its index, or
    // kNone when every column was taken. Rethrows the error of that column's
    // summary, if it failed.
    std::size_t next();

    // The summary of a column that next() returned.
    DriftSummary& summary(std::size_t k) { return summaries_[k]; }

private:
    void work();
    // Summarises column k and lists it as done.
    void summarize(std::size_t k);

    std::vector<DriftColumn> columns_;
    std::size_t n_samples_, block_, max_bins_;
    bool ks_pvalues_;
    std::vector<DriftSummary> summaries_;
    std::vector<std::exception_ptr> errors_;
    std::atomic<std::size_t> next_column_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::size_t> finished_;
    std::size_t taken_ = 0;
    const std::function<void(std::size_t)> helper_ = [this](std::size_t) { work(); };
    std::optional<Helpers> helpers_;  // last: stopped before the rest goes
};

}  // namespace vaxo
