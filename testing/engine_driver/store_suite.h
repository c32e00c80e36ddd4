// engine-driver store: the local store driven through a seeded run of writes, captures,
// renames, removes, frozen batches and settlements, to be killed anywhere; and the check
// that a reopened store lost and doubled nothing the run acknowledged.
#pragma once

namespace engine_driver {

// `engine-driver store run|check ...`; returns the process's exit status.
int store_command(int argc, char** argv);

}  // namespace engine_driver
