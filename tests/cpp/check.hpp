// A small self-contained test harness for the kernels' C++ tests.
//
// TEST_CASE(name) { ... } registers a test; CHECK(condition) and
// CHECK_THROWS(Exception, statement) fail it with the file and line.
// main.cpp runs every registered test (or those whose names contain the
// first command-line argument) and exits non-zero when one fails.
#pragma once

#include <string>
#include <vector>

namespace vaxo_test {

struct Case {
    const char* name;
    void (*run)();
};

std::vector<Case>& cases();

struct Registration {
    Registration(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

// Thrown by a failed check; the harness reports it and goes on with the next test.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(const char* file, int line, const std::string& what);

}  // namespace vaxo_test

#define TEST_CASE(name)                                                          \
    static void name();                                                          \
    static const ::vaxo_test::Registration name##_registration(#name, &name);    \
    static void name()

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) ::vaxo_test::fail(__FILE__, __LINE__, #condition);     \
    } while (0)

#define CHECK_THROWS(Exception, statement)                                       \
    do {                                                                         \
        bool thrown_ = false;                                                    \
        try {                                                                    \
            statement;                                                           \
        } catch (const Exception&) {                                             \
            thrown_ = true;                                                      \
        }                                                                        \
        if (!thrown_)                                                            \
            ::vaxo_test::fail(__FILE__, __LINE__, "no " #Exception " from " #statement); \
    } while (0)
