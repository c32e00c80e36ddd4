// Items of a served volume: the object the kernel holds for each file, folder or link,
// and the names the kernel passes. A volume subclasses Item with its own fields; the
// host keeps one node per item it has answered. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kest::platform::fskit {

enum class ItemType : uint32_t { unknown = 0, file = 1, directory = 2, symlink = 3 };

// A name as the kernel gives it: bytes, with a string form when they are UTF-8.
class FileName {
 public:
  FileName() = default;
  explicit FileName(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  // The name as text; none when the bytes are not UTF-8 or hold a NUL.
  std::optional<std::string> string() const;
  bool operator==(const FileName&) const = default;

 private:
  std::string bytes_;
};

class Item;

// Decides whether a reclaim may go ahead; the host installs one on the items it answers.
class ReclaimGate {
 public:
  virtual ~ReclaimGate() = default;
  // Runs `block` and answers true when the item may go; answers false without running it.
  virtual bool try_reclaim(Item& item, const std::function<void()>& block) = 0;
};

class Item {
 public:
  Item() = default;
  virtual ~Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Runs `block` before it returns and answers true when the host lets the item go;
  // answers false, without running it, when the kernel looked the item up again since
  // it asked for the reclaim. An item the host never answered always goes.
  bool try_reclaim(const std::function<void()>& block);

  // Used by the host only.
  void set_gate(std::weak_ptr<ReclaimGate> gate);

 private:
  std::mutex mutex_;
  std::weak_ptr<ReclaimGate> gate_;
};

using ItemRef = std::shared_ptr<Item>;

}  // namespace kest::platform::fskit
