/*
 * Constructs the write-back from its shared store and remote and a clock it only refers to, and
 * makes random request ids.
 */
#include "writeback/writeback.h"

#include "ksfs-format/id/id.h"

namespace ksfs_mount::writeback {

Writeback::Writeback(std::shared_ptr<store::Store> store, std::shared_ptr<const Remote> remote,
                     kest::async::Clock& clock)
    : store_(std::move(store)), remote_(std::move(remote)), clock_(clock) {}

std::string request_id() { return ksfs_format::id::id_text(ksfs_format::id::random_bytes()); }

}  // namespace ksfs_mount::writeback
