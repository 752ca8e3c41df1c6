// Statistics of two variables and per-group confusion counts.
//
// Categorical variables come as integer codes 0 .. n_codes - 1 (made by
// factorize, or pandas.factorize, on the Python side), with negative codes
// for missing values; rows whose code is negative are left out. Each function names the
// library function it reproduces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vaxo {

// Pearson's correlation coefficient of x and y, as np.corrcoef(x, y)[0, 1]
// (scipy.stats.pearsonr): NaN when a value is NaN or a variable is constant.
double pearson(const double* x, const double* y, std::size_t n);

// Ranks of x[0, n), 1-based, tied values sharing the average of their ranks
// (scipy.stats.rankdata, method "average"). x must hold no NaN.
std::vector<double> average_ranks(const double* x, std::size_t n);

// Spearman's rank correlation of x and y (scipy.stats.spearmanr): Pearson's
// coefficient of the average ranks; NaN when a value is NaN.
double spearman(const double* x, const double* y, std::size_t n);

// Contingency table of the codes, row-major n_x by n_y counts of the pairs in
// which neither code is missing (pandas.crosstab, except that a code met only
// beside missing values keeps an empty row or column). Throws
// std::invalid_argument when n_x * n_y cannot be indexed or a code is n_x
// (n_y) or more.
std::vector<std::int64_t> contingency_table(const std::int64_t* x, const std::int64_t* y,
                                            std::size_t n, std::size_t n_x,
                                            std::size_t n_y);

// Pearson's chi-square statistic of an r by k table of counts without
// continuity correction (scipy.stats.chi2_contingency, correction=False):
// sum of (c - E)^2 / E with E = row total * column total / n, cells row by row.
double chi_square(const double* table, std::size_t r, std::size_t k);

// Cramer's V of two coded variables: sqrt(chi2 / n / min(r - 1, k - 1)) over
// the contingency table without its empty rows and columns; NaN when fewer
// than two rows or two columns remain. A table of more cells than a few per
// row is never built: its filled cells are counted by sorting the pairs.
double cramers_v(const std::int64_t* x, const std::int64_t* y, std::size_t n,
                 std::size_t n_x, std::size_t n_y);

// For every pair of groups (a, b), a < b in code order, the rank-biserial
// coefficient 2U / (n_a n_b) - 1, where U is the Mann-Whitney statistic of
// the values of a against those of b (scipy.stats.mannwhitneyu); returns the
// coefficient of largest absolute value, the first of equal ones. NaN when
// fewer than two groups hold values or a grouped value is NaN. Memory grows
// with the rows and groups, not with the number of pairs.
double rank_biserial(const std::int64_t* groups, const double* y, std::size_t n,
                     std::size_t n_groups);

// Kruskal-Wallis H statistic of the values of y grouped by code, tie
// corrected (scipy.stats.kruskal). NaN when fewer than two groups hold
// values, a grouped value is NaN, or all grouped values are equal. One sort
// of all grouped values gives the ranks, summed per group with one lookup per
// row; no pair of groups is formed.
double kruskal_h(const std::int64_t* groups, const double* y, std::size_t n,
                 std::size_t n_groups);

// Measures of pairs of variables over sets of rows, many in one call: the
// per-segment tests compute every feature's measure for a segment at once.
// Variables are float or code arrays of length n; a set is a list of row
// positions. Job j names a measure, its two variables and a set, and its
// value equals that measure applied to the set's rows in set order:
//   kPairPearson:      pearson(floats[x], floats[y])
//   kPairCramersV:     cramers_v(codes[x], codes[y])
//   kPairRankBiserial: rank_biserial(codes[x] as groups, floats[y])
// Codes are renumbered in order of first appearance within the set, as
// pandas.factorize numbers the set's own values, so the cell and group order
// (and with it every rounding) is that of the measure called on the set.
// The Pearson jobs of one set share their work: a variable that several of
// them use (the target against every feature) is gathered, checked and
// centred once, and a set of all rows in order is read in place.
enum PairMeasure : std::int64_t { kPairPearson, kPairCramersV, kPairRankBiserial, kPairMeasures };

struct PairVariables {
    const double* const* floats;       // n_floats variables of n values each
    std::size_t n_floats;
    const std::int64_t* const* codes;  // n_codes variables of n codes, negative for missing
    const std::int64_t* code_counts;   // codes of variable v lie below code_counts[v]
    std::size_t n_codes;
    std::size_t n;
};

// positions[offsets[s] .. offsets[s + 1]) are the rows of set s; jobs holds
// n_jobs quadruples (measure, x, y, set). Throws std::invalid_argument for a
// job, offset, position or code out of range. Jobs run in parallel.
std::vector<double> pair_measures(const PairVariables& variables, const std::int64_t* positions,
                                  std::size_t n_positions, const std::int64_t* offsets,
                                  std::size_t n_sets, const std::int64_t* jobs,
                                  std::size_t n_jobs);

// Comparison counts of predictions against labels, per group.
enum OutcomeCount : std::size_t {
    kRows,           // rows of the group
    kCorrect,        // pred == label
    kLabelPositive,  // label == positive
    kTruePositive,   // pred == label and label == positive
    kLabelNegative,  // label == negative
    kTrueNegative,   // pred == label and label == negative
    kPredPositive,   // pred == positive
    kPredNegative,   // pred == negative
    kPositiveToNegative,  // label == positive and pred == negative
    kNegativeToPositive,  // label == negative and pred == positive
    kOutcomeCounts
};

// An outcome label, or none (a label that equals no value).
template <class T>
struct Outcome {
    T value;
    bool present;
};

// One pass over pred, label and the group flags: row i counts in group g when
// bit g of flags[i] is set (every row counts in group 0 when flags is null).
// Returns n_groups rows of kOutcomeCounts counts. Values compare with ==, so
// a NaN equals nothing.
template <class T>
std::vector<std::int64_t> outcome_counts(const T* pred, const T* label, std::size_t n,
                                         const std::uint8_t* flags, std::size_t n_groups,
                                         Outcome<T> positive, Outcome<T> negative);

// Group flags of values, written to flags[0, n): bit s of flags[i] is set when
// values[i] equals one of sets[s] (np.isin per set); at most 8 sets. A NaN is
// in no set.
template <class T>
void group_flags(const T* values, std::size_t n, const std::vector<std::vector<T>>& sets,
                 std::uint8_t* flags);

// Flags (1 or 0) written to flags[0, n) of the values that equal a value of one
// of the arrays `among` (each a pointer and a length): np.isin of the values in
// the arrays joined, without their distinct values. The values present are
// tabulated where they span few, else looked up among them sorted.
void present_among(const std::int64_t* values, std::size_t n,
                   const std::vector<std::pair<const std::int64_t*, std::size_t>>& among, std::uint8_t* flags);

// Hellinger distance of two samples given as their counts per class over the
// same n_classes classes: sqrt(sum over the classes, in class order and left
// to right, of (sqrt(counts1 / n1) - sqrt(counts2 / n2))^2) / sqrt(2), where
// n1 and n2 are the samples' sizes. Two empty samples are at distance 0.0.
double hellinger_distance(const std::int64_t* counts1, std::int64_t n1,
                          const std::int64_t* counts2, std::int64_t n2, std::size_t n_classes);

// NumPy's legacy generator (numpy.random.RandomState, MT19937) as
// numpy.random.get_state() shows it: the 624 words of the key and the
// position of the next one.
struct LegacyRandomState {
    std::array<std::uint32_t, 624> key;
    std::int64_t pos;
};

// The null distribution of the Hellinger distance between a parent sample
// and its subsets of n_child values: a mask of n_parent flags, the first
// n_child set, is shuffled `draws` times in place as numpy.random.shuffle
// does with the legacy generator (from the last position down to 1, each
// swap partner drawn by masked rejection of 32-bit words), and after each
// shuffle the distance of the parent's classes against the classes of its
// flagged values is recorded. `state` advances exactly as NumPy's. Up to
// `threads` threads (0: every available core; never more than those) work as a pipeline, one
// drawing the random numbers, one shuffling. Throws std::invalid_argument
// for n_child > n_parent, a class outside 0 .. n_classes - 1 or a position
// outside 0 .. 624.
std::vector<double> hellinger_subset_null(const std::int32_t* parent_classes,
                                          std::size_t n_parent, std::size_t n_classes,
                                          std::size_t n_child, std::size_t draws,
                                          LegacyRandomState& state, std::size_t threads);

// Hellinger tests of samples of one coded sample, `classes[0, n)` of classes
// 0 .. n_classes - 1: test t compares the rows flagged (non-zero) in
// first[t] with those flagged in second[t], each n flags. Its distance is
// hellinger_distance of the two samples' counts, the classes in order of
// first appearance over the first sample, then the second; its reach counts
// the entries of hellinger_subset_null that are at least the distance, with
// the longer sample (the second on equal sizes; its classes in order of first
// appearance) as parent and the shorter's size as n_child. The tests draw one
// after the other from `state`, which ends where those calls in turn leave it.
// Up to `threads` threads (0: every available core; never more than those):
// one walks the stream to where each test starts, the others run the tests
// from there. With reach_limit below draws, a test's reach is counted only
// until it passes the limit: a reach above it comes back as reach_limit + 1,
// and the test's remaining draws are skipped without shuffling (the stream
// still ends where all of them leave it). Throws std::invalid_argument where
// exactly one sample of a test is empty, for a class outside 0 .. n_classes - 1
// or a position outside 0 .. 624.
struct HellingerTests {
    std::vector<double> distances;
    std::vector<std::int64_t> reached;
};
HellingerTests hellinger_tests(const std::int32_t* classes, std::size_t n, std::size_t n_classes,
                               const std::vector<const std::uint8_t*>& first,
                               const std::vector<const std::uint8_t*>& second, std::size_t draws,
                               LegacyRandomState& state, std::size_t threads,
                               std::size_t reach_limit = SIZE_MAX);

}  // namespace vaxo
