#include "cli/app.hpp"

int main(int argc, char** argv) { return zun::cli::run(argc, argv); }
