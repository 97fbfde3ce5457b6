/*
 * Turns the process arguments into calls on run_main, whose result becomes the exit code. The
 * pointer list refers into the copied strings, so both vectors must stay alive until run_main
 * returns. A GUI build passes a callback that opens the window; other builds pass an empty one.
 */
#include "cli/cli.hpp"

#ifdef QUORVANE_HAS_GUI
#include "gui/gui_controller.hpp"
#endif

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The parser reads a copy: the arguments themselves are overwritten where they hold the key.
    std::vector<std::string> copies(argv, argv + argc);
    std::vector<const char*> arguments;
    for (const std::string& copy : copies) {
        arguments.push_back(copy.c_str());
    }
    const auto hide_secret = [argc, argv](const std::string& secret) {
        quorvane::hide_secret_in_arguments(argc, argv, secret);
    };
#ifdef QUORVANE_HAS_GUI
    const auto open_window = [&argc, argv](const std::string& cannot_open) {
        return quorvane::run_gui(argc, argv, cannot_open, std::cerr);
    };
    return quorvane::run_main(argc, arguments.data(), std::cout, std::cerr, open_window, hide_secret);
#else
    return quorvane::run_main(argc, arguments.data(), std::cout, std::cerr, {}, hide_secret);
#endif
}
