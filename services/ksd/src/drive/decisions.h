// The user's answers about the drive: whether a held mass deletion is carried out or
// undone, and whether a file kept only on this computer is removed. A short run of ksd
// (`--decide-deletes`, `--decide-kept`) leaves one request file in <support>/drive/decisions;
// the drive task hands each to the follow stream of its volume (Drive::decide) until the
// volume's status shows the answer took effect. The writers are blocking and run in their
// own process; the reader is plain.
//
// A request file is 0600, put in place by one rename under `new_id` (an error when no entropy can
// be had). `Drive::decide` hands each request to its live volume's follow stream at most every 10
// s; a file whose answer or action the modes never write is deleted unsent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"

namespace ksd::drive {

inline constexpr std::string_view kAnswerWords = "the answer is delete or restore";
inline constexpr std::string_view kActionWords = "the action is remove";
inline constexpr std::string_view kRelativeSupport = "DRIVE_PATH";
inline constexpr std::string_view kNoEntropy = "random drive ID";
inline constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum Asked";
// The largest request file read.
inline constexpr uint64_t kDecisionLimitBytes = 4096;

// A held deletion answered: {"repository":R,"hold":H,"answer":A}.
struct Decision {
  std::string repository;
  int64_t hold = 0;
  std::string answer;  // "delete" or "restore"
};

// A kept file to act on: {"kept":KEY,"action":"remove"}; KEY is "<id>.<keptNs>".
struct KeptDecision {
  std::string kept;
  std::string action;  // "remove"
};

using Asked = std::variant<Decision, KeptDecision>;

// Reads a request file's text: a Decision when all its keys are there (the hold a signed
// 64-bit integer), else a KeptDecision, else kNoMatch. Unknown keys are skipped; a key
// given twice does not read.
kest::Result<Asked> read_asked(std::string_view text);

// Fills `bytes` with random bytes; 0 on success, else -1 with errno (getentropy's contract).
using Entropy = std::function<int(void* bytes, size_t length)>;

// A new request id: a random version-4 UUID in upper case. Fails with "random drive ID"
// (and the system's words) when no entropy can be had.
kest::Result<std::string> new_id(const Entropy& entropy = {});

// The two modes' bodies: check the word, make <support>/drive and its decisions folder
// private (<support> must exist) and write the request under a fresh id in one rename.
kest::Result<> request_decision(const std::filesystem::path& support, std::string_view repository, int64_t hold,
                                std::string_view answer, const Entropy& entropy = {});
kest::Result<> request_kept(const std::filesystem::path& support, std::string_view key, std::string_view action,
                            const Entropy& entropy = {});

}  // namespace ksd::drive
