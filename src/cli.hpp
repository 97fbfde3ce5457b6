#pragma once

namespace quorvane {

// The whole program behind main(): parses the command line and runs one mode.
// Returns the process exit status; never lets an exception escape.
int run_main(int argc, char** argv);

} // namespace quorvane
