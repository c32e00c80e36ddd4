// The words of the shown view: a live volume's message composed from its followed status
// and the notes of the drive, and the texts of a wanted change that waits. The Drive's
// calls that use them (set, show, hold, stopped, share) are in shown_view.cpp. Plain
// functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "drive/reported.h"

namespace ksd::drive {

// How long a status counts for a live volume's message.
inline constexpr std::chrono::seconds kShownFresh{10};

// What the user reads of a live volume: its uploads (or "Checking uploads…" without a
// fresh status), refused saves, held and restored deletions, then the folder-rule notes,
// the hold note, the waiting note and the drive note, each after a blank.
std::string volume_message(const std::optional<Reported>& status, const std::optional<std::string>& hold_note,
                           const std::optional<std::string>& waiting_note, const std::optional<std::string>& drive_note);

// Why a wanted change of a live volume waits, for reason 0 to 4 (more reads as 4), in the
// per-Space or the one-drive form.
std::string_view hold_text(int reason, bool per_space);

// Why a volume whose Spaces change hands out no Space folder meanwhile.
inline constexpr std::string_view kChangingSpaces = "the drive is changing its Spaces";

// Marks the shown volume `id` not live with the reason `why` and wakes every reader. Call
// on the task that owns the Drive.
void shown_unready(std::string_view id, std::string_view why);

// Why no shown volume hands out a Space folder while the drive changes its form.
inline constexpr std::string_view kChangingForm = "the drive is changing how it shows Spaces";

// Marks every shown volume not live with the reason `why` and wakes every reader. Call on
// the task that owns the Drive.
void shown_unready_all(std::string_view why);

}  // namespace ksd::drive
