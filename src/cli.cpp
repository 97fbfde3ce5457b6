/*
 * Lists the language names on standard output, or fails with the usage on standard error.
 */
#include "cli.hpp"

#include "languages.hpp"

#include <iostream>
#include <string_view>

namespace quorvane {

int run_main(int argc, char** argv) {
    // argc counts the program name: the switch plus another argument makes 3 and is refused.
    if (argc == 2 && std::string_view(argv[1]) == "--list-languages") {
        for (const auto& name : LANGUAGE_NAMES) {
            std::cout << name << '\n';
        }
        return 0;
    }
    std::cerr << "usage: quorvane --list-languages\n";
    return 1;
}

} // namespace quorvane
