// Persistent ordered maps and sets: AVL trees copied along the changed path, so that a
// copy costs one pointer and a change shares every untouched node with the copy it came
// from. A map is a value for one thread at a time; its nodes are immutable once shared,
// so copies on other threads read them without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ksfs_mount::store::pmap {

namespace detail {
// Edit tokens are never reused: a node made under a token may change in place only while
// the map that made it still holds that token (see `Map::edit`).
inline uint64_t next_token() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

template <class K, class V, class Less = std::less<>>
class Map {
  struct Node {
    K key;
    V value;
    std::shared_ptr<Node> left, right;
    uint64_t owner = 0;
    uint8_t height = 1;
  };
  using Ptr = std::shared_ptr<Node>;

 public:
  Map() = default;
  // A copy shares the tree but never the edit token.
  Map(const Map& other) : root_(other.root_), size_(other.size_) {}
  Map& operator=(const Map& other) {
    root_ = other.root_;
    size_ = other.size_;
    edit_ = 0;
    return *this;
  }
  Map(Map&& other) noexcept : root_(std::move(other.root_)), size_(other.size_), edit_(other.edit_) {
    other.size_ = 0;
    other.edit_ = 0;
  }
  Map& operator=(Map&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = other.size_;
    edit_ = other.edit_;
    other.size_ = 0;
    other.edit_ = 0;
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Starts a batch of changes: nodes this map creates until `end_edit` are changed in
  // place by later changes of the batch instead of being copied again. Call `end_edit`
  // before the map is copied to another thread.
  void begin_edit() { edit_ = detail::next_token(); }
  void end_edit() { edit_ = 0; }

  // The value under `key`, or null. Valid while any map sharing the node lives.
  template <class Key>
  const V* find(const Key& key) const {
    const Node* n = root_.get();
    while (n) {
      if (less_(key, n->key))
        n = n->left.get();
      else if (less_(n->key, key))
        n = n->right.get();
      else
        return &n->value;
    }
    return nullptr;
  }
  // The same by a three-way `order(key, node key)`: one comparison a level where a pair
  // of `Less` calls would compare long keys twice.
  template <class Key, class Order>
  const V* find(const Key& key, Order order) const {
    const Node* n = root_.get();
    while (n) {
      const auto c = order(key, n->key);
      if (c < 0)
        n = n->left.get();
      else if (c > 0)
        n = n->right.get();
      else
        return &n->value;
    }
    return nullptr;
  }
  template <class Key>
  bool contains(const Key& key) const {
    return find(key) != nullptr;
  }

  // Sets `key` to `value`; true when the key was new.
  bool insert_or_assign(const K& key, V value) {
    bool added = false;
    root_ = insert(root_, key, std::move(value), added);
    if (added) ++size_;
    return added;
  }
  // Removes `key`; true when it was there.
  template <class Key>
  bool erase(const Key& key) {
    if (!contains(key)) return false;
    root_ = remove(root_, key);
    --size_;
    return true;
  }

  // In-order walk; the iterator stays valid while the map is not changed.
  class iterator {
   public:
    iterator() = default;
    const K& key() const { return stack_.back()->key; }
    const V& value() const { return stack_.back()->value; }
    std::pair<const K&, const V&> operator*() const { return {key(), value()}; }
    iterator& operator++() {
      const Node* n = stack_.back();
      stack_.pop_back();
      for (const Node* m = n->right.get(); m; m = m->left.get()) stack_.push_back(m);
      return *this;
    }
    bool operator==(const iterator& other) const {
      if (stack_.empty() || other.stack_.empty()) return stack_.empty() == other.stack_.empty();
      return stack_.back() == other.stack_.back();
    }

   private:
    friend class Map;
    std::vector<const Node*> stack_;
  };

  iterator begin() const {
    iterator it;
    for (const Node* m = root_.get(); m; m = m->left.get()) it.stack_.push_back(m);
    return it;
  }
  iterator end() const { return iterator(); }
  // The first entry whose key is not less than `key`.
  template <class Key>
  iterator lower_bound(const Key& key) const {
    iterator it;
    for (const Node* n = root_.get(); n;) {
      if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        it.stack_.push_back(n);
        n = n->left.get();
      }
    }
    return it;
  }

  // The key of the first entry not less than `key`, or null: `lower_bound` without the
  // walk's stack, for a reader that wants that one key alone.
  template <class Key>
  const K* first_from(const Key& key) const {
    const K* found = nullptr;
    for (const Node* n = root_.get(); n;) {
      if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        found = &n->key;
        n = n->left.get();
      }
    }
    return found;
  }

  // Whether both hold the same keys with equal values.
  friend bool operator==(const Map& a, const Map& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !(x.value() == y.value())) return false;
    }
    return true;
  }

  // The tree's height; for tests of the balance.
  int height() const { return h(root_); }

 private:
  static int h(const Ptr& n) { return n ? n->height : 0; }
  static void fix(Node& n) { n.height = static_cast<uint8_t>(1 + std::max(h(n.left), h(n.right))); }

  // A node this edit may change: `n` itself when this edit made it, else a copy.
  Ptr own(const Ptr& n) const {
    if (edit_ != 0 && n->owner == edit_) return n;
    auto copy = std::make_shared<Node>(*n);
    copy->owner = edit_;
    return copy;
  }

  Ptr rotate_right(Ptr n) const {
    Ptr l = own(n->left);
    n->left = l->right;
    fix(*n);
    l->right = std::move(n);
    fix(*l);
    return l;
  }
  Ptr rotate_left(Ptr n) const {
    Ptr r = own(n->right);
    n->right = r->left;
    fix(*n);
    r->left = std::move(n);
    fix(*r);
    return r;
  }
  // `n` is owned by this edit and its children differ in height by at most two.
  Ptr balance(Ptr n) const {
    fix(*n);
    const int diff = h(n->left) - h(n->right);
    if (diff > 1) {
      if (h(n->left->left) < h(n->left->right)) n->left = rotate_left(own(n->left));
      return rotate_right(std::move(n));
    }
    if (diff < -1) {
      if (h(n->right->right) < h(n->right->left)) n->right = rotate_right(own(n->right));
      return rotate_left(std::move(n));
    }
    return n;
  }

  Ptr insert(const Ptr& n, const K& key, V&& value, bool& added) const {
    if (!n) {
      added = true;
      auto leaf = std::make_shared<Node>(Node{key, std::move(value), nullptr, nullptr, edit_, 1});
      return leaf;
    }
    Ptr m = own(n);
    if (less_(key, m->key)) {
      m->left = insert(m->left, key, std::move(value), added);
    } else if (less_(m->key, key)) {
      m->right = insert(m->right, key, std::move(value), added);
    } else {
      m->value = std::move(value);
      return m;
    }
    return balance(std::move(m));
  }

  // Removes the smallest node of `n` into `out`.
  Ptr remove_min(const Ptr& n, Ptr& out) const {
    if (!n->left) {
      out = n;
      return n->right;
    }
    Ptr m = own(n);
    m->left = remove_min(m->left, out);
    return balance(std::move(m));
  }

  template <class Key>
  Ptr remove(const Ptr& n, const Key& key) const {
    if (less_(key, n->key)) {
      Ptr m = own(n);
      m->left = remove(m->left, key);
      return balance(std::move(m));
    }
    if (less_(n->key, key)) {
      Ptr m = own(n);
      m->right = remove(m->right, key);
      return balance(std::move(m));
    }
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    Ptr smallest;
    Ptr right = remove_min(n->right, smallest);
    Ptr m = own(smallest);
    m->left = n->left;
    m->right = std::move(right);
    return balance(std::move(m));
  }

  Ptr root_;
  size_t size_ = 0;
  uint64_t edit_ = 0;
  [[no_unique_address]] Less less_;
};

// A persistent ordered set: a map without values.
template <class K, class Less = std::less<>>
class Set {
  struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
  };
  using Inner = Map<K, Unit, Less>;

 public:
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void begin_edit() { map_.begin_edit(); }
  void end_edit() { map_.end_edit(); }
  template <class Key>
  bool contains(const Key& key) const {
    return map_.contains(key);
  }
  bool insert(const K& key) { return map_.insert_or_assign(key, Unit{}); }
  template <class Key>
  bool erase(const Key& key) {
    return map_.erase(key);
  }

  class iterator {
   public:
    iterator() = default;
    const K& operator*() const { return it_.key(); }
    const K* operator->() const { return &it_.key(); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& other) const { return it_ == other.it_; }

   private:
    friend class Set;
    explicit iterator(typename Inner::iterator it) : it_(std::move(it)) {}
    typename Inner::iterator it_;
  };
  iterator begin() const { return iterator(map_.begin()); }
  iterator end() const { return iterator(map_.end()); }
  template <class Key>
  iterator lower_bound(const Key& key) const {
    return iterator(map_.lower_bound(key));
  }
  template <class Key>
  const K* first_from(const Key& key) const {
    return map_.first_from(key);
  }
  friend bool operator==(const Set& a, const Set& b) { return a.map_ == b.map_; }
  int height() const { return map_.height(); }

 private:
  Inner map_;
};

}  // namespace ksfs_mount::store::pmap
