// The writeback mode of engine-driver (see writeback_mode.cpp).
#pragma once

namespace engine_driver {

// engine-driver writeback ...: the exit status.
int writeback(int argc, char** argv);

}  // namespace engine_driver
