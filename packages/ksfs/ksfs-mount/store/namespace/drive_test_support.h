// A store in a scratch folder with one bound root directory, and cached rows written
// to cache.db with the sqlite3 tool, for the namespace and delete-guard tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/clock.h"
#include "ksfs-format/name/name.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store::testing {

// SQL text literal of any bytes but NUL.
inline std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

struct Drive {
  // The store's clocks; tests move it on.
  kest::async::FakeClock clock;
  Folders folders;
  std::shared_ptr<Store> store;
  uint64_t root = 0;
  // What the root directory is bound to.
  Binding root_binding{"w", "r", "b", "root", "", 2};

  Drive() { open(); }
  explicit Drive(Binding binding) : root_binding(std::move(binding)) { open(); }

  void open() {
    auto opened = Store::open(std::make_shared<RealDisk>(clock), folders.state, folders.cache);
    ASSERT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
    auto bound = store->bind_root(root_binding);
    ASSERT_TRUE(bound) << bound.error().display();
    root = *bound;
  }
  void reopen() {
    ASSERT_TRUE(Store::close(std::move(store)));
    open();
  }

  // Runs SQL on cache.db; it must print nothing. The tool writes past the store, whose
  // views would go on sharing a transaction begun before: they begin anew after it.
  void cache(const std::string& statements) const {
    ASSERT_EQ(sql(folders.cache_db(), statements), "");
    if (store) store->readers().end_kept();
  }
  std::string state(const std::string& query) const { return sql(folders.state_db(), query); }
  std::string cached(const std::string& query) const { return sql(folders.cache_db(), query); }

  // A cached entry of repository "r"; `extra` names further columns and values.
  void entry(const std::string& node, const std::string& parent, const std::string& name, int kind,
             const std::string& columns = "", const std::string& values = "") const {
    cache(
        "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
        "symlink_target" +
        columns + ") VALUES ('r', " + sql_text(node) + ", " + sql_text(parent) + ", " + sql_text(name) +
        ", " + sql_text(ksfs_format::name::comparison_key(name)) + ", " + std::to_string(kind) +
        ", 0, 0, ''" + values + ");");
  }
  void complete(const std::string& node) const {
    cache("INSERT OR REPLACE INTO dirs (repo_id, node_id, complete) VALUES ('r', " + sql_text(node) +
          ", 1);");
  }
  uint64_t find(uint64_t dir, const std::string& name) const {
    auto found = store->find(dir, name);
    EXPECT_TRUE(found) << found.error().display();
    if (!found || !found->shown()) return 0;
    return found->shown()->ino;
  }
  std::vector<std::string> names(uint64_t dir) const {
    auto children = store->children(dir);
    EXPECT_TRUE(children) << children.error().display();
    std::vector<std::string> out;
    if (children)
      for (const auto& child : *children) out.push_back(child.name);
    return out;
  }
};

}  // namespace ksfs_mount::store::testing
