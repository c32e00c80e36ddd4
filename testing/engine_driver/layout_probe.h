// The layout subcommands of engine-driver: the mount layout, rule classification, rule
// files and conflict names, printed for tests and the demo without a file service.
#pragma once

namespace engine_driver {

// Runs `engine-driver SUBCOMMAND ...` for the layout subcommands; none when argv[1] is
// not one of them. Errors print their display on standard error and give 1.
int layout_probe(int argc, char** argv, bool& handled);

}  // namespace engine_driver
