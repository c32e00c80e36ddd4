// The units of ordered publishing (intents and captures merged by sequence), and the
// two structures of one pass that keep dependants behind what they depend on: `Blocked`
// (what held-back units touch) and `Deferred` (deletes the mass-delete guard still
// defers). Plain values of one pass; one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/batches.h"
#include "store/delete_guard/guarding.h"
#include "store/namespace/intent.h"

namespace ksfs_mount::writeback {

struct Unit {
  std::variant<const store::Intent*, const store::Outstanding*> value;

  const store::Intent* intent() const {
    auto* p = std::get_if<const store::Intent*>(&value);
    return p ? *p : nullptr;
  }
  const store::Outstanding* capture() const {
    auto* p = std::get_if<const store::Outstanding*>(&value);
    return p ? *p : nullptr;
  }
  uint64_t seq() const { return intent() ? intent()->seq : capture()->generation.seq; }
  uint64_t ino() const { return intent() ? intent()->ino : capture()->generation.ino; }
  std::optional<int64_t> batch() const { return intent() ? intent()->batch : capture()->generation.batch; }
  bool solo() const { return intent() ? intent()->solo : capture()->generation.solo; }
  std::optional<uint64_t> unlinked() const { return intent() ? intent()->unlinked : capture()->unlinked_seq; }
  store::Member member() const;
};

// Every capture and intent, in sequence order.
std::vector<Unit> units(const std::vector<store::Outstanding>& captures, const std::vector<store::Intent>& intents);
// The members of frozen batch `batch` among that work, in sequence order.
std::vector<store::Member> members(const std::vector<store::Outstanding>& captures,
                                   const std::vector<store::Intent>& intents, int64_t batch);

class Blocked {
 public:
  void add(const Unit& unit, bool is_dir);
  bool holds(const Unit& unit, bool is_dir) const;
  bool empty() const { return inodes_.empty(); }

 private:
  std::set<uint64_t> inodes_;
  std::set<std::pair<uint64_t, std::string>> names_;
  std::set<uint64_t> dirs_;
  bool dir_moved_ = false;
  bool removed_ = false;
};

class Deferred {
 public:
  enum class Answer : uint8_t { deferred, held, free };

  Deferred(const store::Deferral& deferral, const std::vector<store::Intent>& intents);
  // Whether the unit itself waits.
  Answer off(const Unit& unit, const store::Deferral& deferral) const;
  // Whether the unit needs a waiting delete to publish first.
  Answer needed_by(const Unit& unit, const store::Deferral& deferral) const;

 private:
  Answer name_test(std::optional<uint64_t> parent, const std::optional<std::string>& name, uint64_t seq,
                   const store::Deferral& deferral) const;
  std::set<uint64_t> seqs_;
  std::map<std::pair<uint64_t, std::string>, uint64_t> names_;
  std::map<uint64_t, uint64_t> dirs_;
};

}  // namespace ksfs_mount::writeback
