// Inference of a two-class attribute from linked evidence, per group of rows.
#include "vaxo/inference.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo {
namespace {

// Gives each group of rows class 0 or 1 by comparing two log posteriors, and writes that class to
// the group's rows. Codes are checked first, because the later steps use them as indexes without
// looking again. Rows are then bucketed by group, and each group is tallied twice, first by value
// and then by the label of each distinct value. The slot tables are shared by all groups, so they
// must be back to kUnseen before the next group starts.
constexpr std::int64_t kUnseen = -1;

struct Counted {
    std::int64_t code;
    std::int64_t count;
};

void check_codes(const std::int64_t* group_codes, const std::int64_t* value_codes, std::size_t n,
                 std::size_t n_groups, const std::int64_t* label_of_value, std::size_t n_values,
                 std::size_t n_labels) {
    const auto groups = static_cast<std::int64_t>(n_groups);
    const auto values = static_cast<std::int64_t>(n_values);
    const auto labels = static_cast<std::int64_t>(n_labels);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative group code passes: it marks a row that belongs to no group, whose value code
        // is then not checked because it is never read.
        if (group_codes[i] >= groups)
            throw std::invalid_argument("group code " + std::to_string(group_codes[i]) +
                                        " of row " + std::to_string(i) + " is not below " +
                                        std::to_string(n_groups));
        if (group_codes[i] >= 0 && (value_codes[i] < 0 || value_codes[i] >= values))
            throw std::invalid_argument("value code " + std::to_string(value_codes[i]) +
                                        " of row " + std::to_string(i) + " is not in [0, " +
                                        std::to_string(n_values) + ")");
    }
    for (std::size_t v = 0; v < n_values; ++v)
        if (label_of_value[v] < 0 || label_of_value[v] >= labels)
            throw std::invalid_argument("label code " + std::to_string(label_of_value[v]) +
                                        " of value " + std::to_string(v) + " is not in [0, " +
                                        std::to_string(n_labels) + ")");
}

// Rows ordered by group, each group's rows in row order (a stable counting
// sort); starts[g] .. starts[g + 1] delimit group g in the result.
std::vector<std::size_t> rows_by_group(const std::int64_t* group_codes, std::size_t n,
                                       std::size_t n_groups, std::vector<std::size_t>& starts) {
    starts.assign(n_groups + 1, 0);
    // Counts land one place to the right, so the running sum turns them into start offsets. Group
    // codes 1, 0, -1, 1 with two groups give 0, 1, 2, then starts 0, 1, 3 and the order 1, 0, 3.
    for (std::size_t i = 0; i < n; ++i)
        if (group_codes[i] >= 0) ++starts[static_cast<std::size_t>(group_codes[i]) + 1];
    for (std::size_t g = 0; g < n_groups; ++g) starts[g + 1] += starts[g];
    // A separate write cursor per group, since the caller still needs starts unchanged.
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    std::vector<std::size_t> order(starts[n_groups]);
    for (std::size_t i = 0; i < n; ++i)
        if (group_codes[i] >= 0) order[next[static_cast<std::size_t>(group_codes[i])]++] = i;
    return order;
}

// Appends code to `counted` on its first occurrence (slot records where) and
// sets or adds its count.
void tally(std::vector<Counted>& counted, std::vector<std::int64_t>& slot, std::int64_t code,
           std::int64_t count, bool add) {
    std::int64_t& at = slot[static_cast<std::size_t>(code)];
    if (at == kUnseen) {
        at = static_cast<std::int64_t>(counted.size());
        counted.push_back({code, 0});
    }
    // Looked up only after the push_back, which may move the entries.
    Counted& entry = counted[static_cast<std::size_t>(at)];
    entry.count = add ? entry.count + count : count;
}

}  // namespace

void naive_bayes_group_classes(const std::int64_t* group_codes, const std::int64_t* value_codes,
                               std::size_t n, std::size_t n_groups,
                               const std::int64_t* label_of_value, std::size_t n_values,
                               const double* log_likelihood0, const double* log_likelihood1,
                               std::size_t n_labels, double log_prior0, double log_prior1,
                               std::int8_t* classes) {
    check_codes(group_codes, value_codes, n, n_groups, label_of_value, n_values, n_labels);
    // Runs after the checks, so a throw leaves classes untouched. Rows without a group keep this
    // -1.
    for (std::size_t i = 0; i < n; ++i) classes[i] = -1;
    std::vector<std::size_t> starts;
    const std::vector<std::size_t> order = rows_by_group(group_codes, n, n_groups, starts);

    std::vector<std::int64_t> value_slot(n_values, kUnseen);
    std::vector<std::int64_t> label_slot(n_labels, kUnseen);
    std::vector<Counted> values;
    std::vector<Counted> labels;
    for (std::size_t g = 0; g < n_groups; ++g) {
        values.clear();
        labels.clear();
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k)
            tally(values, value_slot, value_codes[order[k]], 1, true);
        // The count is set, not added, so among values sharing a label the one first seen last
        // decides. Values 5, 7, 5 that all map to label 2 leave it with count 1 (from 7), not 3.
        for (const Counted& value : values)
            tally(labels, label_slot, label_of_value[static_cast<std::size_t>(value.code)],
                  value.count, false);
        double posterior0 = log_prior0;
        double posterior1 = log_prior1;
        for (const Counted& label : labels) {
            const auto l = static_cast<std::size_t>(label.code);
            const auto count = static_cast<double>(label.count);
            posterior0 += log_likelihood0[l] * count;
            posterior1 += log_likelihood1[l] * count;
        }
        // A tie goes to class 0. An empty group compares the bare priors, but has no rows to write
        // to.
        const std::int8_t group_class = posterior0 >= posterior1 ? 0 : 1;
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k) classes[order[k]] = group_class;
        // Clears just the entries this group used, so the cost follows the group's distinct values
        // and not n_values.
        for (const Counted& value : values) value_slot[static_cast<std::size_t>(value.code)] = kUnseen;
        for (const Counted& label : labels) label_slot[static_cast<std::size_t>(label.code)] = kUnseen;
    }
}

}  // namespace vaxo
