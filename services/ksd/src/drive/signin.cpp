// The drive's sign-in and its wanted record: the gateway's answer checked and turned into
// a record, what touches no mounted volume applied at once, and the latest sign-in handed
// to each mounted volume through the host tool.
#include "drive/signin.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/async/timer.h"
#include "drive/decisions.h"
#include "drive/drive.h"
#include "drive/points.h"
#include "kest/compute/v1/gateway.pb.h"
#include "log/line.h"

namespace ksd::drive {

namespace {

namespace v1 = kest::compute::v1;
using kest::Result;
using kest::async::Task;

int64_t millis(const google::protobuf::Timestamp& t) {
  return t.seconds() * 1000 + t.nanos() / 1'000'000;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the Space's `used_at` is newer than the other's; a missing one is older than any.
bool newer(const v1::DriveSpace& a, const v1::DriveSpace& b) {
  // Two Spaces without `used_at` give false both ways, so they count as equal, as the stable_sort
  // in answer needs, and keep the answer's order.
  if (!a.has_used_at()) return false;
  if (!b.has_used_at()) return true;
  const auto& x = a.used_at();
  const auto& y = b.used_at();
  return x.seconds() != y.seconds() ? x.seconds() > y.seconds() : x.nanos() > y.nanos();
}

std::vector<std::string> names_of(const std::vector<Folder>& folders) {
  std::vector<std::string> out;
  for (const Folder& f : folders) out.push_back(f.name);
  return out;
}

Result<std::string> new_volume_id() { return new_id(); }

}  // namespace

int64_t wall_millis() {
  const auto since = kest::async::current_clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Cuts a URL down to scheme, host and port, with scheme and host in lower case; user name, path,
// query and fragment are dropped. Under https, port 0443 loses its zero, matches the default and
// is left out, while 08443 stays as 8443.
Result<std::string> api_origin(std::string_view given) {
  const auto invalid = [](std::string cause) {
    return kest::fail(kest::Error(std::move(cause)).context(std::string(kInvalidOrigin)));
  };
  // As URL readers do: C0 controls and spaces around it dropped, tabs and line breaks
  // inside it removed.
  while (!given.empty() && static_cast<unsigned char>(given.front()) <= 0x20) given.remove_prefix(1);
  while (!given.empty() && static_cast<unsigned char>(given.back()) <= 0x20) given.remove_suffix(1);
  std::string kept;
  for (char c : given)
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  const std::string_view text = kept;
  // The text up to the first colon has to be a scheme: a letter, then letters, digits, '+', '-' or
  // '.'. A bare host name with a port can pass this check, but is refused below for lacking "//".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid("relative URL without a base");
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return invalid("relative URL without a base");
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return invalid("relative URL without a base");
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return invalid("invalid character");
  const std::string scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return kest::fail(std::string(kInvalidOrigin));
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so the port is looked for after the closing bracket and
  // not at the last colon.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  for (unsigned char c : host)
    if (c >= 0x80) return invalid("a host that is not ASCII");
  for (unsigned char c : host)
    if (c == '%' || c == '\\' || c == '<' || c == '>' || c == '^' || c == '|' || c == '"')
      return invalid("invalid domain character");
  if (!port.empty()) {
    port.remove_prefix(1);  // the colon
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return invalid("invalid port number");
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // Leading zeros are gone, so more than five digits is above 65535 and is refused before
    // std::stoul sees it. A colon with nothing behind it leaves the port empty, as if none were
    // given.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
      return invalid("invalid port number");
  }
  if (host.empty()) return kest::fail(std::string(kInvalidOrigin));
  const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
                            (scheme == "ws" && port == "80") || (scheme == "wss" && port == "443") ||
                            (scheme == "ftp" && port == "21");
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty() && !default_port) origin += ":" + std::string(port);
  return origin;
}

// Turns the answer into the wanted record in `pending`; `record` itself is not changed here. An
// answer that asks for the same drive as the record clears `pending`.
Result<> Drive::answer(const v1::DriveResponse& response) {
  // The sign-in: kept only when it lasts at least ten more minutes.
  if (!response.token().empty()) {
    // A missing expiry counts as 0, so the lifetime comes out negative and the sign-in is refused
    // as too short.
    const int64_t expiry = response.has_expires_at() ? millis(response.expires_at()) : 0;
    const int64_t now = wall_millis();
    if (expiry - now < kShortestSignInMs) return kest::fail(std::string(kSignInTooShort));
    token = response.token();
    token_expires = expiry;
    // Renewal is due halfway: a sign-in with 60 minutes left is renewed after 30.
    token_renew = now + (expiry - now) / 2;
  }
  const bool per_space = response.space_level_mounts();
  // The record the new one continues.
  const Record* base = nullptr;
  // The record wins over the pending one, and either serves only if it has the same form;
  // otherwise `base` stays null and volumes get new ids.
  if (record && record->per_space == per_space)
    base = &*record;
  else if (pending && pending->per_space == per_space)
    base = &*pending;

  std::vector<VolumeRecord> volumes;
  std::vector<std::string> left_out;
  if (!per_space) {
    VolumeRecord v;
    if (base && !base->volumes.empty())
      v.id = base->volumes.front().id;
    else
      v.id = TRY(new_volume_id());
    // Folders already in the record go in first with the names they have, so a Space renamed since
    // keeps its folder.
    if (record && !record->per_space && !record->volumes.empty())
      for (const auto& space : response.spaces())
        for (const Folder& f : record->volumes.front().folders)
          if (f.repository == space.repository_id() &&
              std::none_of(v.folders.begin(), v.folders.end(),
                           [&](const Folder& g) { return g.repository == f.repository; })) {
            v.folders.push_back(f);
            break;
          }
    for (const auto& space : response.spaces()) {
      if (std::any_of(v.folders.begin(), v.folders.end(),
                      [&](const Folder& g) { return g.repository == space.repository_id(); }))
        continue;
      v.folders.push_back(Folder{space.repository_id(), folder_name(space.name(), names_of(v.folders))});
    }
    const auto position = [&](const std::string& repository) {
      for (int i = 0; i < response.spaces_size(); ++i)
        if (response.spaces(i).repository_id() == repository) return i;
      return response.spaces_size();
    };
    // Back to the answer's order: with B recorded and the answer A, B, C, the folders were added
    // as B, A, C and come out as A, B, C.
    std::stable_sort(v.folders.begin(), v.folders.end(),
                     [&](const Folder& a, const Folder& b) { return position(a.repository) < position(b.repository); });
    volumes.push_back(std::move(v));
  } else {
    std::vector<const v1::DriveSpace*> order;
    for (const auto& space : response.spaces()) order.push_back(&space);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return newer(*a, *b); });
    // The most recently used Spaces, at most kMountedLimit of them, are to be mounted. Others keep
    // a parked volume if they had one, and get none otherwise.
    std::set<std::string> recent;
    for (size_t i = 0; i < order.size() && i < kMountedLimit; ++i) recent.insert(order[i]->repository_id());
    std::vector<std::string> taken;
    if (base)
      for (const VolumeRecord& v : base->volumes)
        for (const Folder& f : v.folders) taken.push_back(f.name);
    for (const auto& space : response.spaces()) {
      const VolumeRecord* had = nullptr;
      if (base)
        for (const VolumeRecord& v : base->volumes)
          if (std::any_of(v.folders.begin(), v.folders.end(),
                          [&](const Folder& f) { return f.repository == space.repository_id(); })) {
            had = &v;
            break;
          }
      const bool is_recent = recent.contains(space.repository_id());
      std::string name;
      if (had) {
        const std::string own = had->folders.empty() ? std::string() : had->folders.front().name;
        if (is_recent) {
          // The Space's own old name comes out of the list first, as it would otherwise count as
          // taken by another. A Space that is to be parked keeps its name unchanged.
          std::vector<std::string> others = taken;
          if (auto it = std::find(others.begin(), others.end(), own); it != others.end()) others.erase(it);
          name = folder_name(space.name(), others);
        } else {
          name = own;
        }
      } else if (is_recent) {
        name = folder_name(space.name(), taken);
      } else {
        left_out.push_back(space.repository_id());
        continue;
      }
      taken.push_back(name);
      VolumeRecord v;
      v.id = had ? had->id : TRY(new_volume_id());
      v.folders = {Folder{space.repository_id(), name}};
      if (had) {
        v.expires_at = had->expires_at;
        v.renew_at = had->renew_at;
        v.guarded = had->guarded;
        if (!is_recent) {
          v.kept = had->kept;
          v.refused = had->refused;
          v.size = had->size;
        }
      }
      v.parked = !is_recent;
      volumes.push_back(std::move(v));
    }
    // Volumes whose Space is missing from the answer are kept and parked, not dropped, so their
    // ids and folder names live on in the record.
    if (base)
      for (const VolumeRecord& v : base->volumes) {
        const bool named = std::any_of(v.folders.begin(), v.folders.end(), [&](const Folder& f) {
          return std::any_of(response.spaces().begin(), response.spaces().end(),
                             [&](const auto& s) { return s.repository_id() == f.repository; });
        });
        if (named) continue;
        VolumeRecord kept = v;
        kept.parked = true;
        volumes.push_back(std::move(kept));
      }
  }
  unmounted = std::move(left_out);
  spaces.clear();
  for (const auto& space : response.spaces()) spaces.push_back(space.repository_id());

  Record next;
  next.workspace = response.workspace_id();
  next.api = TRY(api_origin(response.api_origin()));
  next.client_key = response.client_key();
  next.volumes = std::move(volumes);
  next.per_space = per_space;
  if (record && record->same_drive(next))
    pending.reset();
  else
    pending = std::move(next);
  return {};
}

// Moves into the record what the pending one wants, as far as it touches no unparked volume;
// changes to those stay in `pending`. If the record has volumes and the form or the workspace
// differs, nothing is merged. `waiting` is built anew on each call.
Result<> Drive::apply_unmounted() {
  waiting.clear();
  if (!record || !pending) return {};
  Record merged;
  if (!record->volumes.empty()) {
    if (!record->per_space || !pending->per_space || record->workspace != pending->workspace) return {};
    merged = *record;
    size_t mounted = std::count_if(merged.volumes.begin(), merged.volumes.end(),
                                   [](const VolumeRecord& v) { return !v.parked; });
    for (const VolumeRecord& p : pending->volumes) {
      // The limit counts volumes that are unparked now, even ones that the pending record parks.
      // With all places taken, a newcomer waits until one of them is parked in the record.
      const bool full = mounted >= kMountedLimit && !p.parked;
      auto m = std::find_if(merged.volumes.begin(), merged.volumes.end(),
                            [&](const VolumeRecord& v) { return v.id == p.id; });
      const auto wait = [&] {
        if (!p.folders.empty()) waiting.emplace_back(p.folders.front().repository, p.folders.front().name);
      };
      if (m != merged.volumes.end()) {
        if (!m->parked) continue;
        if (full) {
          wait();
        } else if (p.parked) {
          if (m->folders != p.folders) m->folders = p.folders;
        } else {
          m->folders = p.folders;
          m->kept = p.kept;
          m->refused = p.refused;
          m->size = p.size;
          m->parked = false;
          m->guarded = p.guarded;
          // Times of 0 make deliver() configure the volume from the start instead of refreshing
          // it.
          m->expires_at = m->renew_at = 0;
          ++mounted;
        }
      } else if (full) {
        wait();
      } else {
        merged.volumes.push_back(p);
        if (!p.parked) ++mounted;
      }
    }
  } else {
    if (record->per_space && !pending->per_space) TRY(release_points());
    merged = *pending;
    for (VolumeRecord& v : merged.volumes) v.expires_at = v.renew_at = 0;
  }
  if (merged == *record) return {};
  TRY(save(std::move(merged)));
  // After the save `pending` goes only if the record now describes the same drive; otherwise the
  // remaining differences stay wanted.
  if (!pending->same_drive(*record)) return {};
  pending.reset();
  return {};
}

// Hands the token to each unparked volume that has no sign-in, has one that expires before the
// token does, or was given another guard. The first failure ends the run and starts the backoff,
// so later volumes wait for another call.
Task<void> Drive::deliver() {
  if (!token) co_return;
  const auto ready = [&] { return deliver_backoff.ready(kest::async::current_clock().now()); };
  if (!record) {
    if (!pending || !ready()) co_return;
    if (auto saved = save(*pending); !saved) {
      undeliverable(saved.error());
      co_return;
    }
  }
  // The loop reads a copy, because host is awaited inside it and `record` may be replaced
  // meanwhile.
  const Record copy = *record;
  bool handed = false;
  for (size_t i = 0; i < copy.volumes.size(); ++i) {
    const VolumeRecord& v = copy.volumes[i];
    if (v.parked) continue;
    std::string command;
    if (v.expires_at == 0)
      command = "--configure";
    else if (v.expires_at < token_expires || v.guarded != guard)
      command = "--refresh";
    else
      continue;
    // The backoff is asked just before a command, so a run with nothing to hand over is not held
    // up by it.
    if (!ready()) co_return;
    std::vector<std::string> args{command, v.id};
    std::optional<std::string> input = copy.configuration(v, *token, guard);
    auto ran = co_await host(std::move(args), std::move(input));
    if (!ran) {
      undeliverable(ran.error());
      co_return;
    }
    // After the wait the record may have changed; the same index must still hold the same id, or
    // the new times would be written to another volume.
    if (!record || i >= record->volumes.size() || record->volumes[i].id != v.id) {
      undeliverable(kest::Error("the drive record changed while its sign-in was handed over"));
      co_return;
    }
    // Saved after each volume, so a failure further on does not undo this one: on the next call
    // with the same token and guard it is skipped.
    Record fresh = *record;
    fresh.volumes[i].expires_at = token_expires;
    fresh.volumes[i].renew_at = token_renew;
    fresh.volumes[i].guarded = guard;
    if (auto saved = save(std::move(fresh)); !saved) {
      undeliverable(saved.error());
      co_return;
    }
    handed = true;
  }
  // The reset needs at least one volume handed over; a run with nothing to do leaves an earlier
  // failure's text standing.
  if (handed) {
    deliver_backoff.reset();
    undelivered.reset();
  }
  if (pending && record && pending->same_drive(*record)) pending.reset();
}

// Starts the wait that deliver() checks, and keeps the text in `undelivered` until a later run
// hands a sign-in over.
void Drive::undeliverable(const kest::Error& error) {
  deliver_backoff.failed(kest::async::current_clock().now());
  std::string text = std::string(kUndeliverable) + error.chain();
  log::line("Kest drive ", text);
  undelivered = std::move(text);
}

}  // namespace ksd::drive
