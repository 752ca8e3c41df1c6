// The extension module vaxo._native: wires the kernel families together.
#include "families.hpp"
#include "vaxo/parallel.hpp"

namespace py = pybind11;

// Builds the module when Python imports it: a few functions on threads and the page cache are
// defined here, and each kernel family then adds its own to the same module object.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Compiled computing core of vaxo.";
    m.def(
        "hardware_threads",
        [] { return vaxo::available_cores(); },
        "Number of threads the kernels may use.");
    // The call guard releases the GIL just for the lambda, so other Python threads can run while
    // the free cores are determined; the result is converted with the GIL held again.
    m.def(
        "free_threads",
        [] { return vaxo::free_cores(); }, py::call_guard<py::gil_scoped_release>(),
        "Number of cores free for this process now: hardware_threads() less those that other processes keep busy.");
    // One usage() call supplies all three numbers of the tuple.
    m.def(
        "_page_cache_usage",
        [] {
            const vaxo::PageCache::Usage usage = vaxo::PageCache::instance().usage();
            return py::make_tuple(usage.in_use, usage.kept, usage.peak);
        },
        "Bytes of the kernels' page cache (in use, kept for reuse, the most in use at once so far).");
    vaxo::bindings::register_binning(m);
    vaxo::bindings::register_stats(m);
    vaxo::bindings::register_checksum(m);
    vaxo::bindings::register_condition(m);
    vaxo::bindings::register_tree(m);
    vaxo::bindings::register_quality(m);
    vaxo::bindings::register_inference(m);
    vaxo::bindings::register_drift(m);
    vaxo::bindings::register_neighbours(m);
    vaxo::bindings::register_ks(m);
}
