#include "drive/decisions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/async/timer.h"
#include "base/files/atomic.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "daemon_update/files.h"
#include "drive/drive.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::json::Json;
using kest::json::Strict;

// How long a handed-over request waits before it is handed over again.
constexpr std::chrono::seconds kResend{10};

int system_entropy(void* bytes, size_t length) { return ::getentropy(bytes, length); }

Result<Decision> read_decision(const Json& value) {
  auto r = TRY(Strict::object(value));
  Decision d;
  d.repository = TRY(r.required<std::string>("repository"));
  d.hold = TRY(r.required<int64_t>("hold"));
  d.answer = TRY(r.required<std::string>("answer"));
  return d;
}

Result<KeptDecision> read_kept(const Json& value) {
  auto r = TRY(Strict::object(value));
  KeptDecision k;
  k.kept = TRY(r.required<std::string>("kept"));
  k.action = TRY(r.required<std::string>("action"));
  return k;
}

// Writes the request into the decisions folder of `support` under a new id.
Result<> request(const fs::path& support, const Json& body, const Entropy& given) {
  if (!support.is_absolute()) return kest::fail(std::string(kRelativeSupport));
  const Entropy entropy = given ? given : Entropy(system_entropy);
  const fs::path drive = support / "drive";
  const fs::path folder = drive / "decisions";
  TRY(daemon_update::private_directory(drive));
  TRY(daemon_update::private_directory(folder));
  const std::string text = TRY(kest::json::dump(body));
  const std::string id = TRY(new_id(entropy));

  auto file = TRY(kest::files::TemporaryFile::create(folder, 0600));
  TRY(file.write(text));
  return file.commit(folder / (id + ".json"));
}

// A kept file's decision key: "<id>.<keptNs>".
std::string kept_key(const ReportedKept& kept) { return std::to_string(kept.id) + "." + std::to_string(kept.kept_ns); }

}  // namespace

Result<Asked> read_asked(std::string_view text) {
  auto value = kest::json::parse(text);
  if (!value) return kest::fail(std::string(kNoMatch));
  if (auto d = read_decision(*value)) return Asked(std::move(*d));
  if (auto k = read_kept(*value)) return Asked(std::move(*k));
  return kest::fail(std::string(kNoMatch));
}

Result<std::string> new_id(const Entropy& given) {
  const Entropy entropy = given ? given : Entropy(system_entropy);
  unsigned char b[16];
  if (entropy(b, sizeof b) != 0) return kest::fail(kest::Error::from_errno(std::string(kNoEntropy)));
  b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

Result<> request_decision(const fs::path& support, std::string_view repository, int64_t hold, std::string_view answer,
                          const Entropy& entropy) {
  if (answer != "delete" && answer != "restore") return kest::fail(std::string(kAnswerWords));
  Json body = Json::object();
  body["repository"] = std::string(repository);
  body["hold"] = hold;
  body["answer"] = std::string(answer);
  return request(support, body, entropy);
}

Result<> request_kept(const fs::path& support, std::string_view key, std::string_view action, const Entropy& entropy) {
  if (action != "remove") return kest::fail(std::string(kActionWords));
  Json body = Json::object();
  body["kept"] = std::string(key);
  body["action"] = std::string(action);
  return request(support, body, entropy);
}

void Drive::decide() {
  if (!record) return;
  const fs::path folder = this->folder / "decisions";
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }

  const Instant now = kest::async::current_clock().now();
  const auto drop = [&](const fs::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) asked.erase(file.string());
  };
  const auto recent = [&](const fs::path& file) {
    auto at = asked.find(file.string());
    return at != asked.end() && now - at->second < kResend;
  };

  for (const fs::path& file : files) {
    auto text = kest::files::read_bounded(file, kDecisionLimitBytes);
    auto read = text ? read_asked(*text) : Result<Asked>(kest::fail(std::move(text).error()));
    if (!read) {
      drop(file);
      continue;
    }

    if (auto* d = std::get_if<Decision>(&*read)) {
      // Only the answers the modes write are passed on; any other file is dropped unsent.
      if (d->answer != "delete" && d->answer != "restore") {
        drop(file);
        continue;
      }
      const VolumeRecord* entry = nullptr;
      for (const VolumeRecord& v : record->volumes)
        if (std::any_of(v.folders.begin(), v.folders.end(), [&](const Folder& f) { return f.repository == d->repository; })) {
          entry = &v;
          break;
        }
      if (!entry) {
        drop(file);
        continue;
      }
      auto volume = std::find_if(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.id == entry->id; });
      if (volume == volumes.end() || !volume->live()) continue;
      const Follow& follow = volume->live()->follow;
      auto [status, fresh] = follow.latest();
      const bool held = status && std::any_of(status->holds.begin(), status->holds.end(), [&](const ReportedHold& h) {
                          return h.id == d->hold && h.repository == d->repository && h.state == "held";
                        });
      if (!status || held) {
        if (recent(file)) continue;
        if (!asked.contains(file.string())) log::line("Kest drive: hold ", d->hold, " answered ", d->answer);
        Json command = Json::object();
        command["hold"] = d->hold;
        command["repository"] = d->repository;
        command["answer"] = d->answer;
        follow.decide(std::move(command));
        asked[file.string()] = now;
      } else if (fresh) {
        drop(file);
      }
      continue;
    }

    const KeptDecision& k = std::get<KeptDecision>(*read);
    if (k.action != "remove") {
      drop(file);
      continue;
    }
    const bool was_recent = recent(file);
    bool remove = true;
    for (Volume& volume : volumes) {
      Live* live = volume.live();
      if (!live) continue;
      auto [status, fresh] = live->follow.latest();
      const ReportedKept* listed = nullptr;
      if (status)
        for (const ReportedKept& kept : status->recovery_files)
          if (kept_key(kept) == k.kept) {
            listed = &kept;
            break;
          }
      if (listed) {
        remove = false;
        if (was_recent) continue;
        if (!asked.contains(file.string())) log::line("Kest drive: kept file ", listed->id, " ", k.action);
        Json command = Json::object();
        command["kept"] = listed->id;
        command["keptNs"] = listed->kept_ns;
        command["action"] = k.action;
        live->follow.decide(std::move(command));
        asked[file.string()] = now;
      } else if (!(status && fresh)) {
        remove = false;
      }
    }
    if (remove) drop(file);
  }
}

}  // namespace ksd::drive
