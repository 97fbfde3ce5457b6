#include "cli/cli.hpp"

#ifdef QUORVANE_HAS_GUI
#include "gui/gui_controller.hpp"
#endif

#include <iostream>

int main(int argc, char** argv) {
#ifdef QUORVANE_HAS_GUI
    const auto open_window = [&argc, argv](const std::string& cannot_open) {
        return quorvane::run_gui(argc, argv, cannot_open, std::cerr);
    };
    return quorvane::run_main(argc, argv, std::cout, std::cerr, open_window);
#else
    return quorvane::run_main(argc, argv, std::cout, std::cerr);
#endif
}
