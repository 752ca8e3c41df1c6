// The split search of the segment trees.
//
// A tree asks, node by node, for the best binary split of the node's rows
// over its split columns. For every column the search makes the candidates
// (thresholds of a continuous column, the codes present in a categorical
// one), puts every row of the node into the part of the candidates it falls
// in, gathers one statistic per part and scores both sides of every
// candidate from merged part statistics: no row is visited once per
// candidate, and no column is ever sorted.
//
// Conventions:
// - Rows are positions in the tree's arrays; a node's rows are ascending.
//   Trees over two samples (disjoint trees) have rows in x and in y; the
//   candidates come from the x rows, and both samples are cut alike.
// - A continuous split puts v <= t on the left and v > t on the right; a
//   missing value (NaN) is on neither side. A categorical split puts the
//   code c on the left and every other row, missing codes (-1) included,
//   on the right. These are the rows the children of the split hold.
// - A side score is a SideValue. Scorers of class A give the library
//   measure's own value (err == 0). Scorers of class B give an approximate
//   value with a rigorous bound `err` on its distance from the library's
//   value; the search then returns the band of candidates that may still be
//   the best, and the caller rescores them with the library's measure.
// - Three families of trees search alike but rank their candidates their own
//   way (Family): the frame trees (binary splits, thresholds as np.unique
//   orders them, the better side's score), the recursive issue trees (one
//   branch per category, or a threshold; the largest score of the parts that
//   are big enough) and the exploratory tree (binary splits, categories in
//   order of first appearance, the larger side distance). The issue and
//   exploratory families never offer a split that leaves a side empty.
// - The search decides nothing about growth: stop rules, node scores and
//   names stay with the caller.
// - TreeWorkspace is immutable once made: best_split may run from several
//   threads at once. Its operands are read in place; the caller keeps the
//   arrays alive.
// - The binned drift search of a frame tree may read a node from its tables
//   (NodeTables) instead of its rows: the node's counts per value of each
//   split column (a rank, or a code) and per bin of the scored column. A
//   node's parts are unions of values, so their counts are sums of the
//   tables' integers; a child's tables are its parent's less the rows the
//   child does not hold (histogram subtraction), so that a tree tallies the
//   rows of a larger child never and those of a smaller one once. The
//   answers are the same as from the rows.
// - The scorer families live in files of their own (tree_<family>.cpp),
//   beside the search (tree.cpp); tree_engine.hpp joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo::tree {

template <class T>
struct Span {
    const T* data = nullptr;
    std::size_t size = 0;
    const T& operator[](std::size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }
};

// ---------------------------------------------------------------- candidates

// The arithmetic in which NumPy makes a ladder (np.quantile's _lerp, np.median,
// np.mean) over values of one type: the type's own. kDouble: float64 arrays,
// and numbers held as Python objects. kSingle and kHalf (float32 and float16
// arrays, given as their exact doubles): b - a rounded to the type; a mean
// sums in float32 (pairwise, in runs of `sum_block` values), divides in
// double and rounds to the type. kInteger (int64 values): b - a exact, a mean
// sums the values' nearest doubles (pairwise, in runs of `sum_block`), or the
// values themselves exactly (kExactIntegerSum, Python integers) and then
// divides their nearest double.
enum class Arithmetic : std::uint8_t { kDouble, kSingle, kHalf, kInteger };

// The thresholds that the frame trees try on a continuous column, bit for
// bit: with step = max(min_samples / n_node, 0.01) and the points i * step
// for i = 1 .. floor(1 / step) - 1, np.unique(np.quantile(values, points))
// (linear interpolation, NumPy's _lerp); without points np.median(values),
// or np.mean(values) when the median equals np.max(values). `values` are the
// node's non-missing values in row order (reordered on return); `n_node` is
// the node's row count, missing values included. The mean sums as np.add
// does (pairwise, in runs of `sum_block` values; 0: one run). Returns no
// threshold when fewer than two distinct values are given. NaN thresholds
// (which infinite values can make) are left out: no row is at or below them.
// The sign of a zero threshold is not defined: NumPy's own depends on its
// partition order, so the caller takes a winning zero from NumPy.
std::vector<double> frame_ladder(std::vector<double>& values, std::size_t n_node,
                                 double min_samples, std::size_t sum_block,
                                 Arithmetic arithmetic = Arithmetic::kDouble);
std::vector<double> frame_ladder(std::vector<std::int64_t>& values, std::size_t n_node,
                                 double min_samples, std::size_t sum_block);

// The thresholds of the recursive trees: the same ladder, without points
// np.median(values) alone; with `every_value` (the exploratory tree) a ladder
// of exactly one threshold becomes every distinct value, ascending.
std::vector<double> recursive_ladder(std::vector<double>& values, std::size_t n_node,
                                     double min_samples, bool every_value,
                                     std::size_t sum_block,
                                     Arithmetic arithmetic = Arithmetic::kDouble);

// x rounded to the nearest float16 (ties to even; beyond its range infinite),
// as a double.
double round_to_half(double x);

// round(x, 2) of Python for a float x (correctly rounded to 2 decimals,
// halves to even on the exact binary value): the rounding of the built-in
// accuracy metric.
double round_hundredths(double x);

// ---------------------------------------------------------------- columns

enum class ColumnKind : std::uint8_t { kSkip, kContinuous, kCategorical };

// The distinct values of a continuous column (x and y rows together) and
// each row's rank among them: equal values share a rank (-0.0 equals 0.0),
// a missing value has kNoRank. A node's order statistics and threshold
// buckets then come from counts per rank, without reading the values.
constexpr std::uint16_t kNoRank = 0xFFFF;

struct RankedColumn {
    std::vector<std::uint16_t> x, y;  // per row
    std::vector<double> values;       // per rank, ascending
    std::size_t most_rows = 0;        // the most rows of x, or of y, that share a rank
};

// The ranks of the values of x and y; null when they hold more distinct
// values than fit below kNoRank.
std::shared_ptr<const RankedColumn> rank_column(Span<double> x, Span<double> y);

// One split column. Continuous: float64 values per row (NaN missing), x and,
// in disjoint trees, y, and optionally their ranks (made by rank_column from
// these very values). Categorical: int32 codes 0 .. n_codes - 1 in
// ascending order of the categories (-1 missing); categories of kinds that do
// not compare with each other (numbers beside texts) may give per code their
// kind and their rank among the categories of that kind (`kinds`,
// `kind_ranks`, empty otherwise): a node whose present categories are all of
// one kind tries them in the order of their ranks. `sum_block` is the run
// length with which np.mean sums the column (see frame_ladder), or one of
// the two rules below for values that NumPy holds as Python objects.
// `arithmetic` is the one of the ladder of the column's x values (see
// Arithmetic); a kInteger column gives them in `exact`, x holding their
// nearest doubles, and has no ranks (distinct integers may share a double).
// Rows are cut by their doubles, as NumPy compares numbers with a threshold.
//
// np.mean of Python floats adds them one after the other; of Python integers
// it adds them exactly and divides the nearest double of the sum once (for
// a kDouble column the caller makes sure that the sum of the column's
// magnitudes stays within 2^53, where a double holds it).
constexpr std::size_t kSequentialSum = static_cast<std::size_t>(-1);
constexpr std::size_t kExactIntegerSum = static_cast<std::size_t>(-2);

struct Column {
    ColumnKind kind = ColumnKind::kSkip;
    Span<double> x, y;
    std::shared_ptr<const RankedColumn> ranks;
    Span<std::int32_t> codes_x, codes_y;
    std::int32_t n_codes = 0;
    Span<std::int32_t> kinds, kind_ranks;
    std::size_t sum_block = 0;
    Arithmetic arithmetic = Arithmetic::kDouble;
    Span<std::int64_t> exact;
};

// The split columns of every tree over one frame (or one pair of frames),
// checked once: the trees of a scan share them. Throws std::invalid_argument
// for columns whose lengths are not n_x (n_y for the y columns, none when n_y
// is 0), whose codes are out of range, or whose exact integers are not held
// by their doubles in x. The caller keeps the arrays alive.
namespace detail {
class CountBuffers;
}  // namespace detail

struct ColumnSet {
    ColumnSet(std::size_t n_x, std::size_t n_y, std::vector<Column> columns);
    ~ColumnSet();
    ColumnSet(const ColumnSet&) = delete;
    ColumnSet& operator=(const ColumnSet&) = delete;

    std::size_t n_x, n_y;
    std::vector<Column> columns;
    // The count buffers of the trees' node tables (see NodeTables), reused from tree to tree.
    std::unique_ptr<detail::CountBuffers> buffers;
};

// ---------------------------------------------------------------- scorers

// Per-row group flags: bit 0 privileged, bit 1 unprivileged (np.isin).
// An empty span means one group of all rows.
using GroupFlags = Span<std::uint8_t>;

// Skew: per row bit 0 = positive outcome, bit 1 = privileged, bit 2 =
// unprivileged. |unprivileged positive share - privileged positive share|,
// an empty group's share being 0.0. Class A.
struct SkewOperands {
    Span<std::uint8_t> codes;
};

// The metrics computed from comparison counts.
enum class MetricKind : std::uint8_t { kAccuracy, kTruePositiveRate, kTrueNegativeRate,
                                       kDemographicParity };

// Metric: per row bit 0 pred == label, bit 1 label == positive, bit 2
// label == negative, bit 3 pred == positive, bit 4 privileged, bit 5
// unprivileged. The metric of the side's rows, or with `diff` the metric
// of its privileged rows minus that of its unprivileged rows. Class A.
struct MetricOperands {
    Span<std::uint8_t> codes;
    MetricKind metric = MetricKind::kAccuracy;
    bool diff = false;
};

enum class DriftKind : std::uint8_t { kPsi, kJensenShannon };

// Binned drift of the x rows against the y rows: per row a bin (or a
// category) 0 .. n_bins - 1, -1 for a value outside the bins and -2 for a
// missing value, both in no bin but counted in the sample's size. Fractions
// are counts / size; a side whose x or y sample is empty scores none.
// Categories are ordered by first appearance, x rows before y rows.
// Jensen-Shannon is class A, psi class B. `log`: NumPy's float64 logarithm, for psi's node
// measure (NodeMeasure::kPsi).
struct BinnedOperands {
    Span<std::int32_t> bins_x, bins_y;
    std::int32_t n_bins = 0;
    DriftKind measure = DriftKind::kPsi;
    bool categorical = false;
    std::size_t sum_block = 0;
    ArrayLoop log;
};

// Pearson's r of a and b (the library's pearsons / pointbiserial): NaN with
// fewer than 2 rows, a NaN value or a constant variable. Ungrouped: |r|;
// grouped: |r(privileged) - r(unprivileged)|. Class B.
struct MomentOperands {
    Span<double> a, b;
    GroupFlags groups;
};

// Cramer's V of the codes a (rows) and b (columns) (the library's cramersv):
// categories in order of first appearance in the side, empty rows and
// columns left out, chi-square cell by cell. Ungrouped |V|, grouped
// |V(privileged) - V(unprivileged)|. Class A.
struct ContingencyOperands {
    Span<std::int32_t> a, b;
    std::int32_t ka = 0, kb = 0;
    GroupFlags groups;
};

// Rank-biserial coefficient of the categories against the values (the
// library's rankbiserial): `ranks` are the dense ranks of the values (ties
// share a rank, -1 for NaN). Ungrouped |r|, grouped |r(priv) - r(unpriv)|.
// Class A.
struct RankBiserialOperands {
    Span<std::int32_t> categories;
    std::int32_t k = 0;
    Span<std::int32_t> ranks;
    std::int32_t n_ranks = 0;
    GroupFlags groups;
};

// Concept drift of the x rows against the y rows: per row a key of the target
// and a key of the score feature (codes in ascending order of the keys, -1 for
// a row that has no key and is not counted). A side's score is the largest
// measure of the columns of P(target | feature) of its x rows against those
// of its y rows, columns paired by key, a column without rows on either side
// left out, the first column compared replacing 0.0 whatever its value (the
// concept tree's node score). `every_target_key` (`every_feature_key`): the
// matrices have a row (a column) for every key of the target (of the score
// feature), as for values counted as categories; otherwise for the keys that
// the side's rows hold, as for quantile bins. A side without x rows or y rows
// scores none.
// All three are class A: Kullback-Leibler (scipy.stats.entropy), Jensen-Shannon
// and Wasserstein (the library's earth_mover_distance of the two columns'
// values: SciPy's terms, summed exactly as math.fsum sums them).
enum class ConceptMeasure : std::uint8_t { kKullbackLeibler, kJensenShannon, kWasserstein };

struct ConceptOperands {
    Span<std::int32_t> target_x, feature_x, target_y, feature_y;
    std::int32_t n_targets = 0, n_features = 0;
    bool every_target_key = false, every_feature_key = false;
    ConceptMeasure measure = ConceptMeasure::kKullbackLeibler;
    std::size_t sum_block = 0;
};

// The two-sample Kolmogorov-Smirnov statistic of all rows against a side
// (scipy.stats.ks_2samp(all, side).statistic, the exact mode's rounding to
// a multiple of 1 / lcm(n_all, n_side) included): `ranks` are the dense
// ranks of the rows' values (ties share one), no value missing. Class A.
struct KsOperands {
    Span<std::int32_t> ranks;
    std::int32_t n_ranks = 0;
};

// The Kolmogorov-Smirnov test of the x rows against the y rows (the p-value
// of scipy.stats.ks_2samp(x side, y side), as the library's
// kolmogorov_smirnov gives it): per row the dense rank of its value among
// the values of both samples (ties share one), -1 for a missing value, which
// the test leaves out of its sample. A side whose x or y rows hold no value
// scores none.
// The statistic of a side comes from its counts per rank; its p-value is
// SciPy's where the core computes it bit for bit, else (SciPy switches
// methods, or its BLAS decides) the side's error is unbounded and the
// candidate goes to the band. Searching for the lowest score, a candidate
// whose p-value bound (ks_pvalue_floor, or ks_pvalue_floor_below from the
// largest statistic of the same sample sizes) already exceeds a score found
// is left without score: it cannot win. A categorical candidate's sides are
// measured from the node's counts at or below each value and the category's
// own rows (its rest's values read only where its extremes may lie), each
// p-value computed once per node.
struct DriftKsOperands {
    Span<std::int32_t> ranks_x, ranks_y;
    std::int32_t n_ranks = 0;
};

// The Hellinger distance of the classes of all rows against those of a side:
// sqrt(sum over the classes, in code order, of (sqrt(p) - sqrt(q))^2) / sqrt(2)
// with p and q the classes' shares, as hellinger_distance of the stats family
// computes it. `classes` are codes 0 .. n_classes - 1 (no row without one).
// Class A.
struct HellingerOperands {
    Span<std::int32_t> classes;
    std::int32_t n_classes = 0;
};

// Individual fairness (the library's individual_fairness, see neighbours.hpp)
// of the rows of a side: `features` holds n_x rows of `n_features` finite
// values (row-major), `pred` a prediction per row. A set of rows is worth
// round(individual_fairness(its rows in row order), 2), NaN below 10 rows;
// ungrouped a side is worth its rows' value, grouped its privileged rows'
// value minus its unprivileged rows' value. The sides of a column's
// candidates are computed side by side on the search's threads. Class A.
struct FairnessOperands {
    Span<double> features;
    std::size_t n_features = 0;
    Span<double> pred;
    GroupFlags groups;
    std::size_t sum_block = 0;
};

using ScorerSpec = std::variant<SkewOperands, MetricOperands, BinnedOperands, MomentOperands,
                                ContingencyOperands, RankBiserialOperands, ConceptOperands,
                                KsOperands, HellingerOperands, FairnessOperands,
                                DriftKsOperands>;

// ---------------------------------------------------------------- policy

// How the two side scores make the split's score, and how split scores rank.
// A candidate with fewer than `floor` x rows on a side has no score. When
// both sides have at least `min_samples` x rows, or both fewer, the better
// side wins (kBetter: by `maximize`; kLarger: the larger), the left one on a
// tie or a NaN comparison, a side without score losing; otherwise the side
// with at least `min_samples` rows. A NaN split score ranks as none. Split
// scores rank strictly by `maximize`: the first of equal scores wins.
//
// The recursive families differ (`family`):
// - kIssue: a categorical column is one candidate whose parts are its
//   categories present in the node (at least two); a continuous candidate
//   has the parts <= t and > t. A part counts when it holds at least
//   `part_min` rows and its score is a number; the split's score is the
//   largest counting part score, 0.0 when none counts. A threshold that
//   leaves fewer than `floor` rows on a side scores 0.0.
// - kExploratory: binary splits (categories in order of first appearance,
//   a missing code never a candidate but counted as a value of the column);
//   fewer than `floor` rows on a side score 0.0, otherwise the larger of
//   0.0 and the two side scores (a NaN right side score gives NaN).
// In both a candidate that leaves a side empty has no score, and split
// scores rank by `maximize` (true).
enum class SideRule : std::uint8_t { kBetter, kLarger };

enum class Family : std::uint8_t { kFrame, kIssue, kExploratory };

struct Policy {
    // A number of rows that need not be whole: a side holds enough rows when its count is at
    // least this value (a count of at least 160.4 rows is one of at least 161).
    double min_samples = 2;
    bool maximize = true;
    SideRule side_rule = SideRule::kBetter;
    std::int64_t floor = 2;
    Family family = Family::kFrame;
    std::int64_t part_min = 0;

    // Counts stay far below 2**53, so they convert to double exactly.
    bool enough_rows(std::int64_t rows) const {
        return static_cast<double>(rows) >= min_samples;
    }
};

// ---------------------------------------------------------------- search

struct SideValue {
    double v = 0.0;
    bool none = false;
    double err = 0.0;  // 0: the library's value
};

struct Candidate {
    std::int32_t column = -1;
    bool categorical = false;
    double threshold = 0.0;  // continuous
    std::int32_t code = -1;  // categorical; -1 for the issue trees' split into every category
};

struct BestSplit {
    Candidate best;          // column -1: no candidate has a score
    double score = 0.0;
    bool exact = true;       // false: rescore `band` to decide
    std::vector<Candidate> band;  // candidate order
};

// The binned drift counts of one side of a split: per bin (per category, in
// the order of the library's share lists: categories of the x rows by first
// appearance, then those of the y rows alone) the x and y rows in it, and the
// sizes of both samples, rows in no bin included.
struct SideBins {
    std::vector<std::int64_t> count_x, count_y;
    std::int64_t size_x = 0, size_y = 0;
};

// The two sides of one candidate of a node: the side of each of the node's
// rows in order (0 left, 1 right, 2 neither; x, and y in a disjoint tree),
// the rows per side and, for a binned drift scorer, their counts.
struct SplitSides {
    WorkerVector<std::uint8_t> side_x, side_y;
    std::size_t left_x = 0, right_x = 0, left_y = 0, right_y = 0;
    bool binned = false;
    SideBins left_bins, right_bins;
};

// The rows of `rows` whose entry of `side` is 0 (left) and 1 (right), in
// order, written to `left` and `right` (which hold exactly that many).
void side_rows(Span<std::int64_t> rows, const WorkerVector<std::uint8_t>& side, std::int64_t* left,
               std::int64_t* right);

namespace detail {
struct NodeCounts;
}  // namespace detail

// The counts of a node's rows that the binned drift search of a frame tree
// reads: per value of each split column (its rank, or its code) and per bin of
// the scored column, the x rows and the y rows. A child's tables follow from
// its parent's less the rows the child does not hold (TreeWorkspace::
// child_tables), so that a tree tallies the rows of its smaller children only.
// Tables belong to the rows and the operands they count: a search of other
// rows, or of other operands, refuses them. One call at a time uses them.
class NodeTables {
public:
    explicit NodeTables(std::unique_ptr<detail::NodeCounts> counts);
    ~NodeTables();
    NodeTables(const NodeTables&) = delete;
    NodeTables& operator=(const NodeTables&) = delete;

    // Tables of the same counts that change apart from these.
    std::unique_ptr<NodeTables> copy() const;
    detail::NodeCounts& counts() const { return *counts_; }

private:
    std::unique_ptr<detail::NodeCounts> counts_;
};

// ---------------------------------------------------------------- growth

// When a frame tree leaves a node unsplit (its stop_split): the node has no score, fewer rows
// than the policy's min_samples (when above 0), the depth max_depth (when above 0), an infinite
// or NaN score, or a score past `threshold` (strictly above it when `maximize`, else below) and
// the tree does not look for the most granular segments; with `stop_at_zero` also a score of 0
// (the concept trees). With `keep_tables` a binned drift growth hands the counts of a node's rows
// to the larger of its children (see NodeTables).
struct GrowthRules {
    std::int64_t max_depth = -1;
    double threshold = 0.5;
    bool maximize = true;
    bool find_most_granular = false;
    bool stop_at_zero = false;
    bool keep_tables = true;
};

// How a growth measures its nodes: the Kolmogorov-Smirnov test of the search's ranks
// (DriftKsOperands), the Jensen-Shannon distance or psi of the node's binned shares
// (BinnedOperands), the concept score of the node's rows (ConceptOperands, as ConceptSides scores
// them) or the metric of the node's comparison counts (MetricOperands), where the core's value is
// the library's; otherwise (and kAsked) it asks.
enum class NodeMeasure : std::uint8_t { kAsked, kDriftKs, kJensenShannon, kConcept, kPsi, kMetric };

// A node's score: a number, or none.
struct NodeScore {
    double value = 0.0;
    bool none = true;
};

// What a growth asks of the tree it grows, by the position of the node in the grown list: the
// score of a node, or of a side of a candidate (kSide), from its binned counts for a binned drift
// tree (its rows then not given), else from its rows; and for the other trees which of a band of
// candidates the library's scores choose (its position in the band, -1 for none). A question is
// asked on the thread that grows the tree.
struct GrowthQuestions {
    static constexpr std::size_t kSide = static_cast<std::size_t>(-1);
    std::function<NodeScore(std::size_t node, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                            const SideBins* bins)>
        score;
    std::function<std::int64_t(std::size_t node, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                               const std::vector<Candidate>& band)>
        best_of_band;
};

// A node of a grown tree, in the order in which the frame tree lists its nodes (the root first,
// then each split node's two children, left first, as the nodes are split depth first, the
// left child's subtree before the right one's). `asked`: the score is the caller's answer;
// `unreplaced`: the concept score 0.0 that no column's measure replaced.
struct GrownNode {
    NodeScore score;
    bool asked = false;
    bool unreplaced = false;
    std::int32_t depth = 0, parent = -1, left = -1, right = -1;
    Candidate split;  // column -1: not split
};

// A grown tree: its nodes, and per x row (y row of a disjoint tree) the deepest node that holds
// it, of which each node's rows follow: a node holds the rows whose deepest node is it or below
// it. The nodes' masks of their rows are so made only when they are read.
struct GrownTree {
    std::vector<GrownNode> nodes;
    std::vector<std::int32_t> deepest_x, deepest_y;

    // Writes each node's mask of the x rows (y rows) to out[node], which holds a byte per row:
    // 1 for a row of the node, else 0. Returns per node the number of its rows.
    std::vector<std::size_t> node_masks(bool y, std::uint8_t* const* out) const;
};

// The answers of binned drift searches kept for the tree of the other drift measure (psi for
// Jensen-Shannon and the reverse) over the same frames, columns, bins and policy: a binned drift
// search answers for both measures from the same counts (see TreeWorkspace::best_split). Answers
// are kept by measure and by the path of the node (the splits from the root, see
// TreeWorkspace::grow), until taken. Safe to use from several threads.
class SearchAnswers {
public:
    SearchAnswers();
    ~SearchAnswers();
    SearchAnswers(const SearchAnswers&) = delete;
    SearchAnswers& operator=(const SearchAnswers&) = delete;

    void keep(DriftKind measure, const std::string& path, const BestSplit& answer);
    // The answer kept for `measure` at the node of `path`, taken out; false when there is none.
    bool take(DriftKind measure, const std::string& path, BestSplit& answer);

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

class TreeWorkspace {
public:
    // Throws std::invalid_argument for operands whose lengths are not n_x
    // (n_y for the y operands) or whose codes are out of range.
    TreeWorkspace(std::size_t n_x, std::size_t n_y, std::vector<Column> columns,
                  ScorerSpec scorer, Policy policy);
    // The same over a column set checked before (and shared with other trees);
    // the columns whose entry of `left_out` is true are not searched.
    TreeWorkspace(std::shared_ptr<const ColumnSet> columns, ScorerSpec scorer, Policy policy,
                  std::vector<bool> left_out = {});
    ~TreeWorkspace();
    TreeWorkspace(const TreeWorkspace&) = delete;
    TreeWorkspace& operator=(const TreeWorkspace&) = delete;

    std::size_t n_x() const;
    std::size_t n_y() const;
    bool disjoint() const;

    // The best split of the node whose rows are rows_x (and rows_y in a
    // disjoint tree), searched over the columns in order with up to
    // `threads` threads (0: every available core). Throws
    // std::invalid_argument for rows that are not ascending or not below
    // n_x (n_y). With `other_measure` (binned drift of a frame tree only),
    // the search of the other drift measure (psi for Jensen-Shannon and the
    // reverse) over the same statistics is written there too.
    // With `tables` (made for these rows, see node_tables), the columns they
    // count are searched from them instead of the rows: the same answer.
    BestSplit best_split(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                         std::size_t threads, BestSplit* other_measure = nullptr,
                         const NodeTables* tables = nullptr) const;

    // The tables of the node's rows (rows as for best_split) for a binned
    // drift search of a frame tree: the columns (ranked continuous, or
    // categorical) whose counts hold at most two cells per row of the node. Null
    // for another scorer or family, or when no column's counts are worth it.
    std::unique_ptr<NodeTables> node_tables(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                            std::size_t threads) const;

    // Turns the tables of the node (rows_x, rows_y) into those of its child
    // (child_x, child_y, some of the node's rows) by taking the node's other
    // rows out of the counts; a column's counts that would hold more than a
    // few cells per row of the child are dropped (its search tallies the
    // rows). Throws std::invalid_argument for tables of other rows or
    // operands, or a child row that is not the node's.
    void child_tables(NodeTables& tables, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                      Span<std::int64_t> child_x, Span<std::int64_t> child_y,
                      std::size_t threads) const;

    // The sides of `candidate` at the node (rows as for best_split): a
    // continuous split puts v <= threshold left and v > threshold right (NaN
    // on neither), a categorical one the code left and every other row right.
    // With `rows` false only the counts are made (no side per row). Throws
    // std::invalid_argument for a candidate that is no column's.
    SplitSides split(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     const Candidate& candidate, bool rows = true) const;

    // The binned drift counts of the node's rows as a whole (as SideBins holds a side's).
    // Throws std::invalid_argument for another scorer.
    SideBins node_bins(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const;

    // The frame tree grown from all rows: each node measured (see NodeMeasure), left unsplit by
    // `rules` or split at its best split (where the search is inexact, the best of its band by
    // the split scores of the node measure of its sides' counts for a binned drift tree, else the
    // tree's choice), with
    // up to `threads` threads per search. `root_tables` (the counts of all rows, or null) are a
    // binned drift growth's first tables. A binned drift growth takes the answers that `answers` keeps
    // for its measure at its nodes instead of searching them, and with `answer_other` keeps there
    // the answers of its searches for the other measure. Throws std::invalid_argument for another
    // family than the frame trees', or a measure or answers of other operands than the search's.
    // The grown tree is made in `tree`, whose buffers it reuses (see grow_side_by_side).
    GrownTree grow(const GrowthRules& rules, NodeMeasure measure, const GrowthQuestions& ask,
                                std::size_t threads, std::unique_ptr<NodeTables> root_tables = nullptr,
                                SearchAnswers* answers = nullptr, bool answer_other = false,
                                GrownTree tree = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- trees side by side

// A tree to grow among others (see TreeWorkspace::grow for what it takes), and what it costs
// beside them (in any unit, the same for all).
struct Growth {
    const TreeWorkspace* tree = nullptr;
    GrowthRules rules;
    NodeMeasure measure = NodeMeasure::kAsked;
    GrowthQuestions ask;
    std::size_t threads = 0;
    std::unique_ptr<NodeTables> root_tables;
    SearchAnswers* answers = nullptr;
    bool answer_other = false;
    double cost = 1.0;
};

// Trees grown side by side in `in_flight` strands (or fewer for fewer trees, or for fewer threads
// than the first tree's search has), each strand on a thread of the pool growing the costliest
// tree left whenever it is free, its searches' loops on the pool. A strand keeps the pages of what
// its growths make until all trees have grown (see StrandPages in the engine): the growths hold at
// once at most what the strands' costliest trees hold, whatever the threads; a strand with no tree
// left lends its lane to the searches of the others. The strands run on the pool's threads while
// the calling thread asks interrupted() every kWatchEvery whether to stop (empty: never). The
// nodes of each tree, in the order given. An error in one tree stops the others at their next
// node or column: the first exception that a growth threw is rethrown once all ended, Stopped
// after an interrupt.
std::vector<GrownTree> grow_side_by_side(std::vector<Growth>& growths, std::size_t in_flight,
                                         const std::function<bool()>& interrupted = {});

// ---------------------------------------------------------------- concept sides

// The concept tree's score of one set of rows, x rows against y rows (a
// node's, or a side's of a split), as ConceptOperands scores a side, with the
// joint counts it comes from: n_targets by n_features cells per sample, row
// major, a row without a key of each column not counted. `replaced`: a
// column's measure replaced the 0.0 the score starts from. The score has no
// value when a sample counts no row.
struct ConceptSide {
    SideValue score;
    bool replaced = false;
    std::vector<std::int64_t> counts_x, counts_y;
};

class ConceptSides {
public:
    // Throws std::invalid_argument for operands of unequal lengths, codes out
    // of range or matrices beyond the search's size.
    explicit ConceptSides(ConceptOperands op);

    // Rows are ascending positions below the lengths of the x (y) operands.
    ConceptSide side(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const;

private:
    ConceptOperands op_;
};

}  // namespace vaxo::tree
