// Runs the registered C++ tests of the kernels: `vaxo_cpp_tests [part of a name]`.
#include <cstring>
#include <exception>
#include <iostream>

#include "check.hpp"

namespace vaxo_test {

std::vector<Case>& cases() {
    // Built on the first call, so Registration objects in other source files can add their tests
    // during static initialization, whatever order those files are initialized in.
    static std::vector<Case> registered;
    return registered;
}

void fail(const char* file, int line, const std::string& what) {
    // Throwing ends the test at its first failed check. Failure has no base class, so main catches
    // it separately from std::exception.
    throw Failure{std::string(file) + ":" + std::to_string(line) + ": " + what};
}

}  // namespace vaxo_test

int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : "";
    int run = 0;
    int failed = 0;
    for (const vaxo_test::Case& test : vaxo_test::cases()) {
        if (std::strstr(test.name, filter) == nullptr) continue;
        ++run;
        try {
            test.run();
            // A test that returns normally skips the failure count below the handlers.
            continue;
        } catch (const vaxo_test::Failure& failure) {
            std::cerr << "FAILED " << test.name << "\n  " << failure.message << "\n";
        } catch (const std::exception& error) {
            std::cerr << "FAILED " << test.name << "\n  unexpected exception: " << error.what() << "\n";
        }
        ++failed;
    }
    std::cout << run - failed << " passed, " << failed << " failed\n";
    // A filter that matches no test also exits with 1, so a misspelt name cannot pass.
    return failed == 0 && run > 0 ? 0 : 1;
}
