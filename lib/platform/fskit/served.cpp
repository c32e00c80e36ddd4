// The two forms of volume behind one set of calls.
#include "platform/fskit/served.h"

#include <cerrno>

#include "platform/fskit/gather.h"

namespace kest::platform::fskit {

namespace {

// Makes the failed answer of either adapter. An error of 0 becomes EIO, because a reply can fail
// without a number, as when an item is missing: fail<Entry>(ENOENT) carries ENOENT, while
// fail<Entry>(0) carries EIO and not a number that reads as success. T does not shape the returned
// value; it only names the answer at the call, and the result converts to an Answer of any type.
template <class T>
std::unexpected<int> fail(int error) {
  return std::unexpected(error ? error : EIO);
}

// Adapts the newer form: passes the context down and takes out of each result the part Served
// answers with. The callbacks hold `then` by value and never `this`, so a reply that comes late,
// on another thread, does not need the adapter itself to be alive.
class ContextServed final : public Served {
 public:
  explicit ContextServed(std::shared_ptr<ContextVolume> v) : v_(std::move(v)) {}
  Volume& volume() override { return *v_; }

  void activate(Then<ItemRef> then) override {
    v_->activate([then](Answer<ActivateResult> a) {
      if (!a) return then(fail<ItemRef>(a.error()));
      then(a->root);
    });
  }
  void deactivate(DeactivateOptions options, ErrorReply then) override { v_->deactivate(options, then); }

  void lookup(const FileName& name, ItemRef directory, const Context& c, Then<Entry> then) override {
    v_->lookup(name, directory, c, [then](Answer<LookupItemResult> a) {
      if (!a) return then(fail<Entry>(a.error()));
      then(Entry{a->item, a->attributes});
    });
  }
  // The whole batch goes to the volume as one call, so a volume that overrides lookup_all can
  // answer a listing without a separate lookup for each name.
  void lookup_all(std::vector<FileName> names, ItemRef directory, const Context& c,
                  std::function<void(std::vector<Answer<Entry>>)> then) override {
    v_->lookup_all(std::move(names), directory, c, [then](std::vector<Answer<LookupItemResult>> all) {
      std::vector<Answer<Entry>> entries;
      entries.reserve(all.size());
      // Each answer keeps its place and its own error, so one failed name does not fail the rest:
      // for names a, b, c with b missing, the caller gets an entry, ENOENT, an entry. The order
      // must stay as it is, since the answers carry no names to match them by.
      for (auto& a : all) {
        if (!a)
          entries.push_back(fail<Entry>(a.error()));
        else
          entries.push_back(Entry{std::move(a->item), a->attributes});
      }
      then(std::move(entries));
    });
  }
  void get_attributes(ItemRef item, const Context& c, Then<ItemAttributes> then) override {
    v_->get_attributes(GetAttributesRequest{}, item, c, [then](Answer<GetAttributesResult> a) {
      if (!a) return then(fail<ItemAttributes>(a.error()));
      then(a->attributes);
    });
  }
  void set_attributes(SetAttributesRequest r, ItemRef item, const Context& c, Then<ItemAttributes> then) override {
    v_->set_attributes(r, item, c, [then](Answer<SetAttributesResult> a) {
      if (!a) return then(fail<ItemAttributes>(a.error()));
      then(a->attributes);
    });
  }
  void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                 DirectoryEntryPacker& packer, const Context& c, Then<DirectoryVerifier> then) override {
    // The null pointer says that no attributes are asked for, which lets the volume pack entries
    // without them. The packer is passed by reference and must outlive the volume's use of it.
    v_->enumerate(directory, cookie, verifier, nullptr, packer, c, [then](Answer<EnumerateDirectoryResult> a) {
      if (!a) return then(fail<DirectoryVerifier>(a.error()));
      then(a->verifier);
    });
  }
  // The kernel takes only the count: the result's attributes are not asked for.
  void read(ItemRef item, uint64_t offset, std::span<char> buffer, Then<uint64_t> then) override {
    // The length is taken from the buffer itself, so the volume is never asked for more than fits.
    // The buffer must stay valid until the reply.
    v_->read_count(item, offset, buffer.size(), buffer, [then](Answer<uint64_t> a) {
      if (!a) return then(fail<uint64_t>(a.error()));
      then(*a);
    });
  }
  void write(std::string contents, ItemRef item, uint64_t offset, Then<uint64_t> then) override {
    v_->write_count(std::move(contents), item, offset, [then](Answer<uint64_t> a) {
      if (!a) return then(fail<uint64_t>(a.error()));
      then(*a);
    });
  }
  void open(ItemRef item, uint32_t modes, const Context& c, ErrorReply then) override {
    v_->open(item, modes, cache_mode_default, c, [then](Answer<OpenItemResult> a) {
      // An ErrorReply takes 0 for success, so a failure that carries 0 has to become EIO here or
      // the open would look granted. The granted coherency is dropped.
      then(a ? 0 : (a.error() ? a.error() : EIO));
    });
  }
  // For example, an item open for reading and writing (modes 3) that gives up writing arrives with
  // kept_modes 1 and is answered 0 at once, on the calling thread, without the volume. When
  // reading ends too, kept_modes is 0 and the volume is told.
  void close(ItemRef item, uint32_t kept_modes, const Context& c, ErrorReply then) override {
    // This form hears only the last close.
    if (kept_modes != 0) return then(0);
    v_->close(item, c, then);
  }
  void create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
              const Context& c, Then<Entry> then) override {
    // The answered name, the folder's attributes and the free space end here, as an Entry has no
    // room for them.
    v_->create(name, type, directory, attributes, c, [then](Answer<CreateItemResult> a) {
      if (!a) return then(fail<Entry>(a.error()));
      then(Entry{a->item, a->attributes});
    });
  }
  void create_symbolic_link(const FileName& name, ItemRef directory, const FileName& contents,
                            const Context& c, Then<Entry> then) override {
    // Served takes no attributes for a new link, so the volume gets a default request.
    v_->create_symbolic_link(name, directory, SetAttributesRequest{}, contents, c,
                             [then](Answer<CreateItemResult> a) {
                               if (!a) return then(fail<Entry>(a.error()));
                               then(Entry{a->item, a->attributes});
                             });
  }
  void create_link(ItemRef item, const FileName& name, ItemRef directory, const Context& c,
                   ErrorReply then) override {
    v_->create_link(item, name, directory, c, [then](Answer<FileName> a) { then(a ? 0 : a.error()); });
  }
  void read_symbolic_link(ItemRef item, const Context& c, Then<std::string> then) override {
    v_->read_symbolic_link(item, c, [then](Answer<ReadSymlinkResult> a) {
      if (!a) return then(fail<std::string>(a.error()));
      then(a->contents.bytes());
    });
  }
  // Mind the order: the source is given as directory, then name, but the destination as name, then
  // directory. The destination directory and the replaced item stand side by side with the same
  // type, so the compiler would not notice them swapped.
  void rename(ItemRef item, ItemRef sd, const FileName& sn, const FileName& dn, ItemRef dd, ItemRef over,
              const Context& c, ErrorReply then) override {
    v_->rename(item, sd, sn, dn, dd, over, c, [then](Answer<RenameItemResult> a) {
      then(a ? 0 : (a.error() ? a.error() : EIO));
    });
  }
  void remove(ItemRef item, const FileName& name, ItemRef directory, const Context& c, ErrorReply then) override {
    v_->remove(item, name, directory, c, [then](Answer<RemoveItemResult> a) {
      then(a ? 0 : (a.error() ? a.error() : EIO));
    });
  }
  void get_xattr(const FileName& name, ItemRef item, const Context& c, Then<std::string> then) override {
    v_->get_xattr(name, item, c, [then](Answer<GetXattrResult> a) {
      if (!a) return then(fail<std::string>(a.error()));
      then(std::move(a->value));
    });
  }
  // Value and policy are passed on as they came: the rule that a missing value goes with
  // SetXattrPolicy::remove is the caller's to keep.
  void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item, SetXattrPolicy policy,
                 const Context& c, ErrorReply then) override {
    v_->set_xattr(name, std::move(value), item, policy, c, [then](Answer<SetXattrResult> a) {
      then(a ? 0 : (a.error() ? a.error() : EIO));
    });
  }
  void list_xattrs(ItemRef item, const Context& c, Then<std::vector<FileName>> then) override {
    v_->list_xattrs(item, c, [then](Answer<ListXattrsResult> a) {
      if (!a) return then(fail<std::vector<FileName>>(a.error()));
      then(std::move(a->names));
    });
  }

 private:
  // Shared ownership keeps the volume alive as long as the adapter, and with it the reference that
  // volume() gives out.
  std::shared_ptr<ContextVolume> v_;
};

// Adapts the older form: drops the context, which this form cannot take, and folds a loose value
// and error number into one Answer. Where a value is due, a reply counts as failed when its error
// is not 0 or its value is missing. Lookup and the two creating calls that answer an Entry go
// through with_attributes, so they cost the volume two calls each.
class PlainServed final : public Served {
 public:
  explicit PlainServed(std::shared_ptr<PlainVolume> v) : v_(std::move(v)) {}
  Volume& volume() override { return *v_; }

  void activate(Then<ItemRef> then) override {
    v_->activate([then](ItemRef root, int error) {
      // A null root with error 0 is a failure too, and fail turns it into EIO.
      if (error || !root) return then(fail<ItemRef>(error));
      then(root);
    });
  }
  void deactivate(DeactivateOptions options, ErrorReply then) override { v_->deactivate(options, then); }

  // This form answers names without attributes: they are read next.
  void with_attributes(Then<Entry> then, ItemRef item, int error) {
    // Stops before the second call when the first one failed or gave no item, so get_attributes is
    // not called with a null item from here.
    if (error || !item) return then(fail<Entry>(error));
    auto v = v_;
    v_->get_attributes(GetAttributesRequest{}, item, [then, item](std::optional<ItemAttributes> a, int e) {
      // An error at this point fails the whole answer, even after a create whose item has already
      // been made.
      if (e || !a) return then(fail<Entry>(e));
      then(Entry{item, *a});
    });
  }
  void lookup(const FileName& name, ItemRef directory, const Context&, Then<Entry> then) override {
    // The callback uses `this`, so the adapter must live until the volume has replied; the same
    // holds for create and create_symbolic_link below. The name the volume answers is ignored.
    v_->lookup(name, directory, [this, then](ItemRef item, std::optional<FileName>, int e) {
      with_attributes(then, item, e);
    });
  }
  void lookup_all(std::vector<FileName> names, ItemRef directory, const Context& c,
                  std::function<void(std::vector<Answer<Entry>>)> then) override {
    // This form has no batch call, so each name gets a lookup of its own, followed by its
    // attributes. reply(i) ties an answer to the index of its name, since lookups may finish in
    // another order than they were started.
    Gather<Answer<Entry>> gather(names.size(), std::move(then));
    for (size_t i = 0; i < names.size(); ++i) lookup(names[i], directory, c, gather.reply(i));
    // Called after the loop, when each lookup has been handed out, and also for an empty list, for
    // which the loop does nothing.
    gather.started();
  }
  void get_attributes(ItemRef item, const Context&, Then<ItemAttributes> then) override {
    v_->get_attributes(GetAttributesRequest{}, item, [then](std::optional<ItemAttributes> a, int e) {
      if (e || !a) return then(fail<ItemAttributes>(e));
      then(*a);
    });
  }
  void set_attributes(SetAttributesRequest r, ItemRef item, const Context&, Then<ItemAttributes> then) override {
    v_->set_attributes(r, item, [then](std::optional<ItemAttributes> a, int e) {
      if (e || !a) return then(fail<ItemAttributes>(e));
      then(*a);
    });
  }
  void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                 DirectoryEntryPacker& packer, const Context&, Then<DirectoryVerifier> then) override {
    v_->enumerate(directory, cookie, verifier, nullptr, packer, [then](DirectoryVerifier v, int e) {
      // The error alone decides here: a verifier is a plain number with no missing state, and 0 is
      // passed on like another value.
      if (e) return then(fail<DirectoryVerifier>(e));
      then(v);
    });
  }
  void read(ItemRef item, uint64_t offset, std::span<char> buffer, Then<uint64_t> then) override {
    v_->read(item, offset, buffer.size(), buffer, [then](uint64_t n, int e) {
      // With an error the count is dropped, so a read that failed partway reports no bytes.
      if (e) return then(fail<uint64_t>(e));
      then(n);
    });
  }
  void write(std::string contents, ItemRef item, uint64_t offset, Then<uint64_t> then) override {
    v_->write(std::move(contents), item, offset, [then](uint64_t n, int e) {
      if (e) return then(fail<uint64_t>(e));
      then(n);
    });
  }
  void open(ItemRef item, uint32_t modes, const Context&, ErrorReply then) override { v_->open(item, modes, then); }
  // Unlike the newer form, this one hears each close, with the modes that remain, and has to tell
  // the last one by kept_modes being 0.
  void close(ItemRef item, uint32_t kept_modes, const Context&, ErrorReply then) override {
    v_->close(item, kept_modes, then);
  }
  void create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
              const Context&, Then<Entry> then) override {
    // The attributes in the answer come from the read that follows, not from the request, so they
    // show what the volume really set.
    v_->create(name, type, directory, attributes, [this, then](ItemRef item, std::optional<FileName>, int e) {
      with_attributes(then, item, e);
    });
  }
  void create_symbolic_link(const FileName& name, ItemRef directory, const FileName& contents, const Context&,
                            Then<Entry> then) override {
    v_->create_symbolic_link(name, directory, SetAttributesRequest{}, contents,
                             [this, then](ItemRef item, std::optional<FileName>, int e) {
                               with_attributes(then, item, e);
                             });
  }
  void create_link(ItemRef item, const FileName& name, ItemRef directory, const Context&, ErrorReply then) override {
    v_->create_link(item, name, directory, [then](std::optional<FileName>, int e) { then(e); });
  }
  void read_symbolic_link(ItemRef item, const Context&, Then<std::string> then) override {
    v_->read_symbolic_link(item, [then](std::optional<FileName> contents, int e) {
      // A missing target without an error number also ends as EIO.
      if (e || !contents) return then(fail<std::string>(e));
      then(contents->bytes());
    });
  }
  void rename(ItemRef item, ItemRef sd, const FileName& sn, const FileName& dn, ItemRef dd, ItemRef over,
              const Context&, ErrorReply then) override {
    v_->rename(item, sd, sn, dn, dd, over, [then](std::optional<FileName>, int e) { then(e); });
  }
  void remove(ItemRef item, const FileName& name, ItemRef directory, const Context&, ErrorReply then) override {
    v_->remove(item, name, directory, then);
  }
  void get_xattr(const FileName& name, ItemRef item, const Context&, Then<std::string> then) override {
    v_->get_xattr(name, item, [then](std::optional<std::string> value, int e) {
      // Only a missing value fails; an attribute that exists with an empty value is answered as an
      // empty string.
      if (e || !value) return then(fail<std::string>(e));
      then(std::move(*value));
    });
  }
  void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item, SetXattrPolicy policy,
                 const Context&, ErrorReply then) override {
    v_->set_xattr(name, std::move(value), item, policy, then);
  }
  void list_xattrs(ItemRef item, const Context&, Then<std::vector<FileName>> then) override {
    v_->list_xattrs(item, [then](std::optional<std::vector<FileName>> names, int e) {
      // An empty list is a good answer, for an item without attributes; a missing list is a
      // failure.
      if (e || !names) return then(fail<std::vector<FileName>>(e));
      then(std::move(*names));
    });
  }

 private:
  std::shared_ptr<PlainVolume> v_;
};

}  // namespace

// The overload is picked at compile time from the pointer's type, so the caller must still hold
// the volume as one of the two forms: a pointer to plain Volume fits neither.
std::unique_ptr<Served> serve(std::shared_ptr<ContextVolume> volume) {
  return std::make_unique<ContextServed>(std::move(volume));
}
std::unique_ptr<Served> serve(std::shared_ptr<PlainVolume> volume) {
  return std::make_unique<PlainServed>(std::move(volume));
}

}  // namespace kest::platform::fskit
