#include "cli/cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
    return quorvane::run_main(argc, argv, std::cout, std::cerr);
}
