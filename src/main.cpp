#include <cstdio>
#include <exception>

#include "cli/app.hpp"
#include "host/process.hpp"

int main(int argc, char** argv) {
    zun::host::OpenClosedStandardStreams();
    try {
        return zun::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zun: unexpected failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zun: unexpected failure\n");
    }
    return 1;
}
