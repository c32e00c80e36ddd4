/*
 * Reads a repodata document as a stream of parser events and rebuilds one package entry at a time.
 * Bytes feeds the file to the parser in blocks through ByteIterator, and the parser drives Reader,
 * which tracks its place in the document. Inside a package entry Reader passes events to Builder,
 * and when the entry's outermost object closes, the finished value goes to the sink. Elsewhere it
 * keeps just info.subdir and drops the other values. A handler that returns false ends the parse,
 * with the first error kept in error_. load_records supplies a sink that turns entries into
 * records and drops twins.
 */
#include "repodata.h"

#include <stdio_ext.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kest_conda {
namespace {

using kest::json::Json;

// Counts the containers open at once within one entry, the entry's own object included: the 33rd
// is refused.
constexpr size_t kMaxRecordDepth = 32;
// Compared with an estimate, not with the text's length: 16 for a scalar plus the length of keys
// and strings. "name":"zlib" counts 4 + 4 + 16 = 24.
constexpr uint64_t kMaxRecordBytes = 4 << 20;

// Builds one value at a time out of SAX events.
class Builder {
 public:
  void begin() {
    root_ = Json();
    stack_.clear();
    key_.reset();
    bytes_ = 0;
  }
  bool active() const { return !stack_.empty(); }
  Json take() { return std::move(root_); }

  kest::Result<void> value(Json v) {
    TRY(add_bytes(16));
    put(std::move(v));
    return {};
  }
  kest::Result<void> key(std::string k) {
    TRY(add_bytes(k.size()));
    // put() appends without looking, so a repeated key has to be refused here, before its value
    // arrives.
    if (stack_.back()->contains(k)) return kest::fail("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return {};
  }
  kest::Result<void> open(Json empty) {
    if (stack_.size() >= kMaxRecordDepth) return kest::fail("nested too deeply");
    // Room for a record's usual members and the four the record adds, so that an entry
    // grows without moving.
    if (empty.is_object())
      static_cast<Json::object_t::Container&>(empty.get_ref<Json::object_t&>()).reserve(16);
    else
      empty.get_ref<Json::array_t&>().reserve(4);
    if (stack_.empty()) {
      root_ = std::move(empty);
      stack_.push_back(&root_);
      return {};
    }
    // Growing a container may move its elements, but put() grows just the innermost one, which has
    // no open child at that moment. So the pointers in stack_ hold until their containers close.
    stack_.push_back(&put(std::move(empty)));
    return {};
  }
  // True when the outermost value is complete.
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  kest::Result<void> add_bytes(uint64_t n) {
    bytes_ += n;
    if (bytes_ > kMaxRecordBytes) return kest::fail("entry larger than 4 MiB");
    return {};
  }

 private:
  // Appends `v` to the open array, or to the open object under the key just read, which
  // key() found new there: no second search.
  Json& put(Json v) {
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    auto& entries = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
    entries.emplace_back(std::move(*key_), std::move(v));
    key_.reset();
    return entries.back().second;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::optional<std::string> key_;
  uint64_t bytes_ = 0;
};

// The file's bytes as an input iterator over a buffer refilled a block at a time, so
// that the parser reads a byte without a call.
class Bytes {
 public:
  explicit Bytes(FILE* file) : file_(file) {}
  // The next byte, or false at the end (or a read error, which ferror tells).
  bool more() {
    // Consumes nothing, so it can be asked again before next(); a block is refilled once it is
    // used up.
    if (at_ < size_) return true;
    if (!file_) return false;
    size_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    at_ = 0;
    // Forgetting the file makes the end final: later calls return false without another fread.
    if (size_ == 0) file_ = nullptr;
    return size_ > 0;
  }
  // Needs a more() that returned true since the last next(), or at_ may lie past the bytes read.
  char get() const { return buffer_[at_]; }
  void next() { ++at_; }

 private:
  FILE* file_;
  char buffer_[1 << 16];
  size_t at_ = 0, size_ = 0;
};

// Copies share one Bytes, so advancing one advances the others: it serves a single pass. Comparing
// with the end is also what loads the next block, so it has to come before the dereference. After
// a full block of 65536 bytes at_ equals size_, and done() triggers the fread.
class ByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ByteIterator() = default;  // the end
  explicit ByteIterator(Bytes* bytes) : bytes_(bytes) {}
  char operator*() const { return bytes_->get(); }
  ByteIterator& operator++() {
    bytes_->next();
    return *this;
  }
  // Only "at the end or not" is compared: the parser asks whether it has reached the end.
  bool operator==(const ByteIterator& other) const { return done() == other.done(); }
  bool operator!=(const ByteIterator& other) const { return !(*this == other); }

 private:
  bool done() const { return !bytes_ || !bytes_->more(); }
  Bytes* bytes_ = nullptr;
};

// Turns parser events into entries. depth_ counts the open containers outside package entries: it
// is 1 in the document's object, 2 in "packages", and stays 2 while builder_ takes an entry's
// events.
class Reader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Reader(const EntrySink& sink) : sink_(sink) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool string(string_t& v) {
    if (builder_.active()) {
      // The text's length is charged here and the flat 16 in Builder::value(), so an oversized
      // string is refused before it is stored.
      if (auto r = builder_.add_bytes(v.size()); !r) return failed(r.error());
    }
    return scalar(std::move(v));
  }
  bool binary(binary_t&) { return failed(kest::Error("binary values are not JSON")); }

  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (builder_.active()) {
      if (auto r = builder_.key(std::move(k)); !r) return failed(r.error());
      return true;
    }
    if (depth_ == 1) {
      // A section therefore opens at most once, and in_packages_ and in_info_ each describe a
      // single place in the document.
      if (top_keys_.contains(k)) return failed(kest::Error("duplicate key \"" + k + "\""));
      top_keys_.insert(k);
      top_key_ = k;
    } else if (depth_ == 2 && in_info_) {
      info_key_ = k;
    } else if (depth_ == 2 && in_packages_) {
      // The set spans "packages" and "packages.conda", so a file name listed in both is refused
      // too.
      if (!seen_fns_.insert(k).second) return failed(kest::Error("duplicate package \"" + k + "\""));
      fn_ = k;
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 7: ..." without its tag.
    if (size_t close = what.find("] "); close != what.npos) what = what.substr(close + 2);
    if (!error_) error_ = kest::Error(what);
    return false;
  }

  std::optional<kest::Error> error_;
  RepodataInfo info_;

 private:
  template <class T>
  bool scalar(T&& v) {
    if (builder_.active()) {
      if (auto r = builder_.value(Json(std::forward<T>(v))); !r) return failed(r.error());
      return true;
    }
    if (depth_ == 0) return failed(kest::Error("repodata must be an object"));
    if (depth_ == 2 && in_packages_) return failed(kest::Error("package \"" + fn_ + "\": not an object"));
    // A "subdir" that is not a string is passed over and leaves info_.subdir empty.
    if (depth_ == 2 && in_info_ && info_key_ == "subdir") {
      if constexpr (std::is_same_v<std::decay_t<T>, std::string>) info_.subdir = v;
    }
    return true;
  }

  bool open(Json empty) {
    if (builder_.active()) {
      if (auto r = builder_.open(std::move(empty)); !r) return failed(r.error());
      return true;
    }
    if (depth_ == 0 && !empty.is_object()) return failed(kest::Error("repodata must be an object"));
    if (depth_ == 1 && (top_key_ == "packages" || top_key_ == "packages.conda")) {
      if (!empty.is_object()) return failed(kest::Error("\"" + top_key_ + "\" must be an object"));
      in_packages_ = true;
    } else if (depth_ == 1 && top_key_ == "info" && empty.is_object()) {
      in_info_ = true;
    } else if (depth_ == 2 && in_packages_) {
      if (!empty.is_object()) return failed(kest::Error("package \"" + fn_ + "\": not an object"));
      // begin() has just emptied the stack, so opening the entry's own object cannot reach the
      // depth limit and the result can be dropped. depth_ is left alone, since close() does not
      // lower it for an entry either.
      builder_.begin();
      (void)builder_.open(std::move(empty));
      return true;
    }
    // Other containers are only counted, so that their nested keys are not taken for top-level
    // ones.
    ++depth_;
    return true;
  }

  bool close() {
    if (builder_.active()) {
      // An inner container of the entry has closed; the entry itself is still being built.
      if (!builder_.close()) return true;
      ++info_.entries;
      if (auto r = sink_(fn_, builder_.take()); !r) return failed(r.error());
      return true;
    }
    --depth_;
    // Back in the document's object, so the section is over. A container closing inside "info"
    // takes depth_ from 3 to 2 and leaves the flag set.
    if (depth_ == 1) in_packages_ = in_info_ = false;
    return true;
  }

  bool failed(kest::Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  // Held by reference: the sink has to outlive the reader.
  const EntrySink& sink_;
  Builder builder_;
  int depth_ = 0;
  bool in_packages_ = false;
  bool in_info_ = false;
  std::string info_key_;
  std::string top_key_;
  // The sink receives a view of this string, which the next package key overwrites, so a sink that
  // keeps the name must copy it.
  std::string fn_;
  std::set<std::string> top_keys_;
  std::unordered_set<std::string> seen_fns_;
};

}  // namespace

kest::Result<RepodataInfo> read_repodata(const std::filesystem::path& file, const EntrySink& sink) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!f) return kest::fail_errno("open " + file.string());
  // One reader a file: no lock around each character.
  ::__fsetlocking(f.get(), FSETLOCKING_BYCALLER);
  Reader reader(sink);
  bool ok = false;
  // On the heap because the object holds its 64 KiB buffer inline.
  auto bytes = std::make_unique<Bytes>(f.get());
  try {
    // The two flags make text after the document's end an error and give comments no special
    // treatment, so they are syntax errors.
    ok = Json::sax_parse(ByteIterator(bytes.get()), ByteIterator(), &reader, Json::input_format_t::json, true,
                         false);
  } catch (const std::exception& e) {
    return kest::fail(kest::Error(e.what()).context("read " + file.string()));
  }
  // Checked before the parser's verdict: a failed read looks like the end of the file to the
  // parser, which would report a syntax error instead.
  if (std::ferror(f.get())) return kest::fail_errno("read " + file.string(), EIO);
  if (!ok || reader.error_) {
    kest::Error e = reader.error_.value_or(kest::Error("malformed repodata"));
    return kest::fail(std::move(e).context("read " + file.string()));
  }
  return reader.info_;
}

kest::Result<void> load_records(const std::filesystem::path& file, const LoadOptions& options,
                                std::vector<Record>& out) {
  // A package offered in both archive forms is kept once, as ".conda".
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(4096);
  uint64_t read = 0;
  TRY(read_repodata(file, [&](std::string_view fn, Json&& entry) -> kest::Result<void> {
    // Asked at entries 4096, 8192 and so on, before that entry is turned into a record. Without a
    // callback nothing is counted.
    if (options.stopped && ++read % 4096 == 0 && options.stopped())
      return kest::fail(kest::Error("the read was stopped").set_code(std::string(kLoadStopped)));
    Record r = TRY(Record::from_repodata(std::move(entry), fn, options.channel, options.subdir));
    // Comes before the twin check, so a ".conda" that is too new does not displace an older
    // ".tar.bz2". A timestamp equal to the limit is kept.
    if (options.newest_ms && r.timestamp_ms() > *options.newest_ms) return {};
    std::string key = r.subdir() + "/" + r.label();
    if (auto it = seen.find(key); it != seen.end()) {
      // Replaces the twin in place, which keeps the indexes in `seen` valid; a ".tar.bz2" that
      // comes second is dropped.
      if (fn.ends_with(".conda")) out[it->second] = std::move(r);
      return {};
    }
    // The size before the push is the new record's index, even when `out` already held records.
    // Those earlier ones are not in `seen` and are not checked for twins.
    seen.emplace(std::move(key), out.size());
    out.push_back(std::move(r));
    return {};
  }));
  return {};
}

}  // namespace kest_conda
