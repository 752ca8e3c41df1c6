"""The compiled core's threads: every kernel runs on the process's one pool, which starts its threads
once; no kernel starts threads of its own, whatever the number of calls; and a fork while another
thread computes leaves the child free to compute.
"""
import json
import re
from pathlib import Path

import pytest

from .kernel_threads_support import uncovered
from .subprocess_support import HUNG_AFTER, start_python, with_suite_importable

CPP = Path(__file__).resolve().parent.parent / "cpp"
POOL_HEADER = CPP / "include" / "vaxo" / "parallel.hpp"
# What starts a thread or a process in C++ (std::this_thread and std::thread::hardware_concurrency start none).
STARTS_THREADS = re.compile(r"std::(?:j?thread|async)\b(?!::)|\bpthread_create\b|\bfork\s*\(|\bclone3?\s*\(")


def _cpp_sources():
    return sorted(path for path in CPP.rglob("*") if path.suffix in (".cpp", ".hpp", ".h", ".inc"))


def test_only_the_pool_starts_threads():
    assert _cpp_sources(), f"no C++ sources under {CPP}"
    found = [f"{path.relative_to(CPP)}:{number}: {line.strip()}"
             for path in _cpp_sources() if path != POOL_HEADER
             for number, line in enumerate(path.read_text().splitlines(), 1)
             if STARTS_THREADS.search(line.split("//")[0])]
    assert found == [], "threads started outside the pool of vaxo/parallel.hpp (use ThreadPool, Team or Helpers):\n" \
        + "\n".join(found)


# A lock of the whole process: a static mutex, or one made once and never freed.
PROCESS_LOCK = re.compile(r"\bstatic\b[^;(]*\bstd::mutex\b|\bnew std::mutex\b")


def _function_body(text, signature):
    """The body of the function whose definition starts with ``signature``, braces matched."""
    start = text.index("{", text.index(signature))
    depth = 0
    for end in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[end], 0)
        if depth == 0:
            return text[start + 1:end]
    raise AssertionError(f"no end to {signature}")


def test_every_lock_of_the_process_is_held_over_a_fork():
    # A fork while another thread holds a lock of the whole process leaves it held in the child,
    # which has no thread to release it: the pool's fork handlers take each before the fork and
    # release it on both sides. Such locks live beside the handlers, in the pool's header.
    outside = [f"{path.relative_to(CPP)}:{number}: {line.strip()}"
               for path in _cpp_sources() if path != POOL_HEADER
               for number, line in enumerate(path.read_text().splitlines(), 1)
               if PROCESS_LOCK.search(line.split("//")[0])]
    assert outside == [], "locks of the whole process outside vaxo/parallel.hpp:\n" + "\n".join(outside)
    header = POOL_HEADER.read_text()
    # The static locks (by the function that returns them) and the singletons' own lock.
    locks = [f"{name}()" for name in re.findall(r"static std::mutex& (\w+)\(\) \{", header)]
    locks += [f"{name}::instance().mutex_" for name in re.findall(r"static (\w+)& instance\(\)", header)
              if re.search(r"std::mutex mutex_;", _function_body(header, f"class {name} {{"))]
    assert len(locks) >= 3
    for handler, call in (("pool_prepare_fork", "lock"), ("pool_after_fork_parent", "unlock"),
                          ("pool_after_fork_child", "unlock")):
        body = _function_body(header, f"inline void {handler}()")
        assert [lock for lock in locks if f"{lock}.{call}()" not in body] == [], handler


# Statics made before any thread may use them: constants, a thread's own, and those initialised as
# constants (pybind11's constinit).
_ALLOWED_STATIC = re.compile(r"static\s+(constexpr|thread_local)\b")
_CONSTANT_INITIALISED = re.compile(r"PYBIND11_CONSTINIT\s*$")


def _code_only(text):
    """The C++ text with its comments, literals and preprocessor lines blanked, lines kept."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), text, flags=re.S)
    text = re.sub(r'R"\((?:.|\n)*?\)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: '""' + "\n" * m.group().count("\n"), text)
    return re.sub(r"(?m)^[ \t]*#.*$", "", text)


def function_local_statics(text):
    """The lines (1-based) of the statics declared inside function bodies (lambdas' too) of C++ text
    whose initialisation is not a constant's: each is made on its first use, whichever thread comes
    first, behind a guard that a fork during the making leaves held in the child."""
    code = _code_only(text)
    found, blocks, start = [], [], 0  # blocks: "function", "scope" or "braces" of each open brace
    for at, char in enumerate(code):
        if char in ";}":
            if char == "}" and blocks:
                blocks.pop()
            start = at + 1
        elif char == "{":
            before = re.sub(r"^\s*(?:(?:public|private|protected)\s*:\s*)*", "", code[start:at])
            if blocks and blocks[-1] == "function":
                kind = "function"
            elif re.match(r"(?:template\s*<[^{};]*>\s*)?(?:namespace|class|struct|union|enum|extern)\b", before):
                kind = "scope"
            elif ")" in before or before.rstrip().endswith("]"):
                kind = "function"
            else:
                kind = "braces"
            blocks.append(kind)
            start = at + 1
        elif (char == "s" and blocks and blocks[-1] == "function" and re.match(r"static\b", code[at:at + 7])
              and not (at and (code[at - 1].isalnum() or code[at - 1] == "_")) and not _ALLOWED_STATIC.match(code, at)
              and not _CONSTANT_INITIALISED.search(code, max(0, at - 40), at)):
            found.append(code.count("\n", 0, at) + 1)
    return found


@pytest.mark.parametrize("source, lines", [
    ("int f() {\n  static const int x = g();\n  return x;\n}", [2]),
    ("void f() {\n  if (a) {\n    static Table t(3);\n  }\n}", [3]),
    ("auto k = [] {\n  static std::mutex m;\n  return 1;\n}();", [2]),
    ("struct A {\n  int g() const {\n    static std::atomic<int> n{0};\n    return n;\n  }\n};", [3]),
    ("class A {\n  static A* const instance_;\n  static A& instance() { return *instance_; }\n"
     "  static inline int n = 0;\n};", []),
    ("int f() {\n  static constexpr char d[] = \"static x;\";  // static y\n"
     "  static thread_local int t = 0;\n  return static_cast<int>(d[0]);\n}", []),
    ("namespace {\nstatic int helper(int x) { return x; }\nconst int kMade = helper(1);\n}", []),
], ids=["constant", "nested block", "lambda", "member function", "class members", "allowed", "namespace"])
def test_the_check_of_function_local_statics_finds_each_form(source, lines):
    assert function_local_statics(source) == lines


def test_no_state_of_the_process_is_made_on_first_use():
    # A fork while another thread makes a function's static for the first time leaves the static's
    # guard held in the child, whose first use of it then waits for ever: the core makes its state
    # when the library loads (under the import, which a fork from Python cannot interrupt) or keeps
    # it in atomics.
    found = [f"{path.relative_to(CPP)}:{number}"
             for path in _cpp_sources() for number in function_local_statics(path.read_text())]
    assert found == [], ("statics made on first use (make them at namespace scope, when the library loads):\n"
                         + "\n".join(found))


def test_every_binding_is_called_by_the_check_of_threads():
    assert uncovered() == [], ("bindings the thread check does not call: add each to CALLS of "
                               "tests/kernel_threads_support.py (or to NOT_CALLED, if it does no work)")


@pytest.mark.slow
def test_repeated_calls_of_every_binding_start_no_thread():
    # A child capped at four threads calls every binding once, which starts the pool's threads; then,
    # forbidden to start any thread (the system ends it at the attempt), calls each again, twice.
    code = with_suite_importable("from tests.kernel_threads_support import main\nmain()\n")
    child = start_python(code, env={"VAXO_NUM_THREADS": "4"})
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    lines = stdout.splitlines()
    assert child.returncode == 0, (f"the child ended ({child.returncode}) calling "
                                   f"{lines[-1] if lines else 'nothing yet'}: {stderr[-2000:]}")
    result = json.loads(lines[-1])
    assert result["after"] == result["before"]
    if not result["guarded"]:
        pytest.skip("this platform does not let a process forbid itself to start threads: only the threads "
                    "held were compared")


# Forks while other threads run ``work()`` without end; each child runs ``in_child()`` (true: it
# computed what it should) and ends itself if it hangs. Prints the children's exit statuses.
FORK_WHILE_OTHERS_WORK = """
stop = threading.Event()
def others():
    while not stop.is_set():
        work()

threads = [threading.Thread(target=others) for _ in range(int(sys.argv[3]))]
for thread in threads:
    thread.start()
ended = []
for _ in range(int(sys.argv[1])):
    child = os.fork()
    if child == 0:
        signal.alarm(int(sys.argv[2]))
        os._exit(0 if in_child() else 1)
    ended.append(os.waitpid(child, 0)[1])
stop.set()
for thread in threads:
    thread.join()
print(json.dumps(ended))
"""

FORK_DURING_KERNELS = """
import json, os, signal, sys, threading
from tests.kernel_threads_support import CALLS
from vaxo import _native

def work():
    for entry in ("tree search", "ks p-values", "drift job", "checksum"):
        CALLS[entry][1]()

def in_child():
    # Large buffers of the page cache and the pool's threads, then the pipelines of helpers.
    value = _native.smirnov(200_000, 0.001)
    CALLS["tree search"][1]()
    CALLS["checksum"][1]()
    return value == _native.smirnov(200_000, 0.001)
"""

# A drift scan of a snapshot in the store; each child runs it too (its findings the same) and
# records it in the same store file.
FORK_DURING_A_SCAN = """
import json, os, signal, sys, threading
import vaxo
from tests.rca_support import CATEGORICAL, CONTINUOUS, drift_frame
from vaxo import SimpleDatasetBuilder

datasets = [SimpleDatasetBuilder.dataset(drift_frame(3000, seed, drift), cat_col=CATEGORICAL, cont_col=CONTINUOUS,
                                         train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
            for seed, drift in ((1, False), (2, True))]
snapshot = vaxo.projects.open("fork during a scan").snapshots.create(
    name="drift", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
def work():
    segments, issues, _ = snapshot.scan_drift_metrics_rca()
    return sorted(segments["business_rule"]), len(issues)
expected = work()
def in_child():
    return work() == expected
"""


@pytest.mark.slow
@pytest.mark.parametrize("code, forks, threads", [(FORK_DURING_KERNELS, 12, 2), (FORK_DURING_A_SCAN, 4, 1)],
                         ids=["kernels", "a scan"])
def test_a_fork_while_other_threads_compute_leaves_the_child_free_to_compute(code, forks, threads, tmp_path):
    # The locks of the pool and of its page cache, which the computing threads take all the time,
    # and those of the store and the column readings that a scan takes, are never held in the
    # child by a thread that the child does not have.
    # A hung child ends itself well before the parent is taken for hung, so the statuses say which fork hung.
    child = start_python(with_suite_importable(code + FORK_WHILE_OTHERS_WORK), str(forks), str(HUNG_AFTER // 4),
                         str(threads), dsn=f"sqlite:///{tmp_path / 'store.db'}")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr[-2000:]
    assert json.loads(stdout.splitlines()[-1]) == [0] * forks
