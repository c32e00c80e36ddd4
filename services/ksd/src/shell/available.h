// Whether the command jail works on this machine: a shell that exits 0 run
// through the jail in a temporary folder, within 2 seconds. Blocking; call it on
// the blocking pool.
#pragma once

namespace ksd::shell {

bool available();

}  // namespace ksd::shell
