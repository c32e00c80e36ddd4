// Engine ids: 16-byte identifiers of the file service's objects, one type per kind,
// written as 32 lower-case hexadecimal digits and in CBOR as 16-byte byte strings.
// New ids are random, or ordered (strictly increasing time, then random bytes);
// both makers may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "ksfs-format/cbor/decoder.h"
#include "ksfs-format/cbor/encoder.h"
#include "ksfs-format/error.h"

namespace ksfs_format::id {

using IdBytes = std::array<uint8_t, 16>;

// 16 bytes from the operating system's randomness; stops the process if there are none.
IdBytes random_bytes();
// 8 bytes of big-endian nanoseconds since the epoch, strictly increasing in the
// process, then 8 random bytes.
IdBytes ordered_bytes();
// As ordered_bytes with the wall clock read as `now`.
IdBytes ordered_bytes_at(std::chrono::system_clock::time_point now);

std::string id_text(const IdBytes& bytes);
bool parse_id_bytes(std::string_view text, IdBytes& out);

template <class Kind>
class Id {
 public:
  Id() = default;
  explicit Id(const IdBytes& bytes) : bytes_(bytes) {}

  static Id random() { return Id(random_bytes()); }
  static Id ordered() { return Id(ordered_bytes()); }
  // Exactly 32 hexadecimal digits of either case, else Invalid with the kind's message.
  static Result<Id> parse(std::string_view text) {
    IdBytes bytes;
    if (!parse_id_bytes(text, bytes)) return fail(Error::invalid(Kind::parse_message));
    return Id(bytes);
  }
  static Result<Id> decode(cbor::Decoder& d) {
    auto bytes = KSFS_TRY(d.fixed<16>());
    return Id(bytes);
  }

  const IdBytes& bytes() const { return bytes_; }
  // The text form: 32 lower-case hexadecimal digits.
  std::string to_string() const { return id_text(bytes_); }
  // The kind's name and the last 12 hexadecimal digits, as in LeaseId(0123456789ab).
  std::string debug() const { return std::string(Kind::name) + "(" + to_string().substr(20) + ")"; }
  void encode(cbor::Encoder& e) const { e.bytes(bytes_); }

  friend auto operator<=>(const Id&, const Id&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Id& id) { return out << id.to_string(); }

 private:
  IdBytes bytes_{};
};

#define KSFS_FORMAT_ID_KIND(NAME)                                           \
  struct NAME##Kind {                                                       \
    static constexpr std::string_view name = #NAME;                         \
    static constexpr std::string_view parse_message = #NAME " text";        \
  };                                                                        \
  using NAME = Id<NAME##Kind>;

KSFS_FORMAT_ID_KIND(WorkspaceId)
KSFS_FORMAT_ID_KIND(RepoId)
KSFS_FORMAT_ID_KIND(BranchId)
KSFS_FORMAT_ID_KIND(RevisionId)
KSFS_FORMAT_ID_KIND(NodeId)
KSFS_FORMAT_ID_KIND(AdmissionId)
KSFS_FORMAT_ID_KIND(UploadId)
KSFS_FORMAT_ID_KIND(AllocationId)
KSFS_FORMAT_ID_KIND(ConflictId)
KSFS_FORMAT_ID_KIND(RootId)
KSFS_FORMAT_ID_KIND(OperationId)
KSFS_FORMAT_ID_KIND(RunId)
KSFS_FORMAT_ID_KIND(ResultId)
KSFS_FORMAT_ID_KIND(GrantId)
KSFS_FORMAT_ID_KIND(ActorId)
KSFS_FORMAT_ID_KIND(ScopeId)
KSFS_FORMAT_ID_KIND(LeaseId)

#undef KSFS_FORMAT_ID_KIND

}  // namespace ksfs_format::id

template <class Kind>
struct std::hash<ksfs_format::id::Id<Kind>> {
  size_t operator()(const ksfs_format::id::Id<Kind>& id) const noexcept {
    size_t h = 0;
    for (size_t i = 8; i < 8 + sizeof(size_t); ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
