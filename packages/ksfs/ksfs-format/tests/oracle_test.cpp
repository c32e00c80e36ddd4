// Cross-checks of the record formats against independent Python code: the CBOR writer
// and reader against cbor2, content manifests against hashlib and cbor2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/encoding/hex.h"
#include "ksfs-format/cbor/decoder.h"
#include "ksfs-format/manifest/chunk_reader.h"
#include "ksfs-format/metadata/value.h"
#include "ksfs-format/name/name.h"

namespace ksfs_format {
namespace {

using metadata::Array;
using metadata::Finite;
using metadata::Map;
using metadata::Value;

// The build must define this macro as a string literal naming the directory of the Python scripts.
const std::string kScripts = KSFS_FORMAT_ORACLE_DIR;

// A python3 that has cbor2: the system one first, since a user's may lack it.
std::string python() {
  // The import itself is the probe: the command exits with 0 only if the interpreter runs and
  // finds cbor2. Its error output is dropped because a miss is expected.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import cbor2' 2>/dev/null";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  // Empty means that no candidate worked; the tests assert on it, so they fail rather than skip.
  return {};
}

// The status is what pclose returns, a wait status rather than a plain exit code, or -1 if the
// pipe could not be opened. Zero means a normal exit with code 0.
struct Output {
  int status;
  std::string out;
};

// The command goes through the shell, so the redirections that callers add work. Output is read to
// its end before pclose, since a child with more to write than the pipe holds would otherwise not
// finish normally.
Output run(const std::string& command) {
  Output r{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  r.status = pclose(pipe);
  return r;
}

class TempDir {
 public:
  TempDir() {
    // This has to be a writable array: mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ksfs-format-oracle-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Removal is recursive and runs in the destructor, so the files also go when a fatal assertion
  // leaves the test early.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives a value in a form the Python side can parse. Integers and floats stay distinct because the
// library prints the double 1 as 1.0. Strings must be valid UTF-8, as dump throws on anything
// else.
nlohmann::json to_json(const Value& v) {
  struct Visitor {
    nlohmann::json operator()(const metadata::Null&) { return nullptr; }
    nlohmann::json operator()(bool b) { return b; }
    nlohmann::json operator()(int64_t n) { return n; }
    nlohmann::json operator()(const Finite& x) { return x.get(); }
    nlohmann::json operator()(const std::string& s) { return s; }
    nlohmann::json operator()(const Array& a) {
      auto out = nlohmann::json::array();
      for (const auto& m : a) out.push_back(to_json(m));
      return out;
    }
    nlohmann::json operator()(const Map& m) {
      auto out = nlohmann::json::object();
      for (const auto& [k, member] : m) out[k] = to_json(member);
      return out;
    }
  };
  return std::visit(Visitor{}, v.v);
}

// Makes 0 to 11 characters: about half printable ASCII, the rest drawn from above it. The ranges
// stop at U+D7FF and resume at U+E000, because surrogates cannot be encoded in UTF-8.
std::string random_text(std::mt19937_64& rng) {
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    const uint64_t pick = rng() % 10;
    char32_t c;
    if (pick < 5) {
      c = static_cast<char32_t>(0x20 + rng() % 0x5f);
    } else if (pick < 8) {
      c = static_cast<char32_t>(0x80 + rng() % (0xd800 - 0x80));
    } else {
      c = static_cast<char32_t>(0xe000 + rng() % (0x110000 - 0xe000));
    }
    // Encodes the code point by hand in one to four bytes. U+00E9 takes the second branch: 0xe9 >>
    // 6 is 3, giving c3, and the low six bits 0x29 give a9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Values on both sides of the points where a CBOR integer head grows: 23 fits in the first byte,
// 24 needs one more, 256 needs two. A negative n is stored as -1 - n, so -24 and -25 correspond to
// 23 and 24.
const int64_t kInts[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, INT64_MAX,
                         -1, -24, -25, -256, -257, -65537, -4294967296LL, -4294967297LL, INT64_MIN};

Value random_value(std::mt19937_64& rng, int depth) {
  // Arrays and maps are cases 6 and 7, which can be drawn only below depth 5. From there on only
  // scalars come up, which bounds the recursion.
  switch (rng() % (depth < 5 ? 8 : 6)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    // Half of the integers come from the edge values and half are random 64-bit patterns.
    case 2: return Value(rng() % 2 ? kInts[rng() % std::size(kInts)] : static_cast<int64_t>(rng()));
    case 3: {
      for (;;) {
        // Random bits may form a NaN or an infinity. Finite::create refuses those, and the loop
        // then draws again.
        const double pool[] = {std::bit_cast<double>(rng()), -0.0, 0.5, 1.0 / 3, -1e-300, 65504.0, 1e15 + 0.5};
        if (auto x = Finite::create(pool[rng() % std::size(pool)])) return Value(*x);
      }
    }
    case 4:
    case 5: return Value(random_text(rng));
    case 6: {
      Array a;
      for (uint64_t i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Map m;
      // A repeated key overwrites the earlier member, so the map can end up smaller than the
      // number drawn.
      for (uint64_t i = rng() % 5; i > 0; --i) m[random_text(rng)] = random_value(rng, depth + 1);
      return Value(std::move(m));
    }
  }
}

std::string encoded_hex(const Value& v) {
  cbor::Encoder e;
  v.encode(e);
  return kest::encoding::hex(e.buffer());
}

TEST(CborOracle, WriterAgreesWithCbor2) {
  const std::string py = python();
  ASSERT_FALSE(py.empty()) << "python3 with cbor2 is needed";
  std::vector<Value> values;
  for (int64_t n : kInts) values.emplace_back(n);
  // Includes negative zero, whose sign must survive, the smallest subnormal and the smallest
  // normal magnitude. Each value is finite, so dereferencing the result of create is valid.
  for (double x : {0.0, -0.0, 1.0, -1.5, 0.1, 65504.0, 1e300, 5e-324, -2.2250738585072014e-308})
    values.emplace_back(*Finite::create(x));
  // The last text is 24 bytes long, the first length that no longer fits in the initial byte of
  // the CBOR head.
  for (const char* s : {"", "a", "abc", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "twenty-four characters!!"})
    values.emplace_back(std::string(s));
  values.emplace_back(true);
  values.emplace_back(false);
  values.emplace_back();
  values.emplace_back(Array{});
  values.emplace_back(Map{});
  // The parentheses matter: they make 24 copies of one value, where braces could be taken as a
  // list of members. 24 members need a length byte after the head, and the 300-byte text below
  // needs two.
  values.emplace_back(Array(24, Value(int64_t{1})));
  values.emplace_back(Value(std::string(300, 'x')));
  // Keys of 0 to 3 bytes, one of them not ASCII, exercise the sorting in encode_map.
  Map keys;
  for (const char* k : {"b", "aa", "a", "ab", "\xc3\xa9", "zz", "ccc", ""}) keys[k] = Value(std::string(k));
  values.emplace_back(keys);
  // The seed is fixed and the standard specifies the output of this generator, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 3000; ++i) values.push_back(random_value(rng, 0));

  TempDir dir;
  const std::string path = dir.path() + "/values.tsv";
  {
    // The inner scope closes the file, which flushes it before Python opens it. One line per value
    // is enough because JSON escapes tabs and line breaks inside strings.
    std::ofstream out(path);
    for (const auto& v : values) out << to_json(v).dump() << '\t' << encoded_hex(v) << '\n';
  }
  // Error output is merged in so that a Python traceback appears in the failure message.
  const Output r = run(py + " " + kScripts + "/cbor_oracle.py check " + path + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CborOracle, ReaderAcceptsCbor2EncodingsAndWritesThemBack) {
  const std::string py = python();
  ASSERT_FALSE(py.empty()) << "python3 with cbor2 is needed";
  // Error output is not merged here, because each line of the result is parsed as hexadecimal.
  const Output r = run(py + " " + kScripts + "/cbor_oracle.py generate 7 3000");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const auto bytes = kest::encoding::unhex(line).value();
    auto value = cbor::decode(bytes, Value::decode);
    ASSERT_TRUE(value) << line << ": " << value.error().text();
    // Writing the value back must give the very bytes that were read, so this checks the reader
    // and the writer's choice of form and key order together.
    EXPECT_EQ(encoded_hex(*value), line);
    ++count;
  }
  // Without the count, a script that printed nothing would let the loop pass without a check.
  EXPECT_EQ(count, 3000);
}

TEST(NameOracle, NormalFormsAndComparisonKeysAgreeWithUnicodedata) {
  const std::string py = python();
  ASSERT_FALSE(py.empty()) << "python3 with cbor2 is needed";
  const Output names = run(py + " " + kScripts + "/names_oracle.py generate 11 5000");
  ASSERT_EQ(names.status, 0) << names.out;
  TempDir dir;
  const std::string path = dir.path() + "/names";
  {
    // The file holds one name per line in hexadecimal, so a name may contain any byte, line breaks
    // included.
    std::ofstream out(path);
    out << names.out;
    // Names the rules single out.
    for (const char* n : {"Stra\xc3\x9f" "e", "STRASSE", "e\xcc\x81", "\xc3\xa9", "\xc4\xb0", "\xef\xac\x81",
                          "\xe1\xba\x9e", "\xcf\x82", "\xce\x90", "\xe1\xbe\x88", "\xea\xb0\x80"})
      out << kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(n), std::strlen(n))) << "\n";
  }
  // The script reads the same file on its standard input and answers with two fields per name, the
  // NFC form and the comparison key.
  const Output keys = run(py + " " + kScripts + "/names_oracle.py key < " + path);
  ASSERT_EQ(keys.status, 0) << keys.out;
  std::ifstream in(path);
  std::istringstream expected(keys.out);
  std::string line, nfc_hex, key_hex;
  int count = 0;
  while (std::getline(in, line)) {
    // Both streams advance together, so answers must come in the order of the names; the assertion
    // stops the test if they run out early.
    ASSERT_TRUE(expected >> nfc_hex >> key_hex);
    const auto raw = kest::encoding::unhex(line).value();
    const std::string name(raw.begin(), raw.end());
    const auto as_hex = [](const std::string& s) {
      return kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(as_hex(name::normalize(name)), nfc_hex) << line;
    EXPECT_EQ(as_hex(name::comparison_key(name)), key_hex) << line;
    // validate's NFC rule agrees with the normal form.
    if (auto ok = name::validate(name); !ok && ok.error() == name::NameError::NotNfc) {
      // NotNfc and success are the only results that tell something about the normal form. Another
      // error means that an earlier rule refused the name before the NFC comparison.
      EXPECT_NE(as_hex(name), nfc_hex) << line;
    } else if (ok) {
      EXPECT_EQ(as_hex(name), nfc_hex) << line;
    }
    ++count;
  }
  // 5000 generated names and the 11 added by hand.
  EXPECT_EQ(count, 5011);
}

// File contents of the manifest cross-check: `size` bytes, written or left sparse.
struct FileCase {
  // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  uint64_t size;
  // A sparse file gets its length from ftruncate and only a few written bytes, which keeps the
  // largest case cheap to set up.
  bool sparse;
};

class ManifestOracle : public ::testing::TestWithParam<FileCase> {};

TEST_P(ManifestOracle, AgreesWithHashlibAndCbor2) {
  const std::string py = python();
  ASSERT_FALSE(py.empty()) << "python3 with cbor2 is needed";
  const FileCase c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/content";
  {
    kest::files::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    if (c.sparse) {
      // Sets the length without writing data; the holes read as zeros.
      ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(c.size)), 0);
      // A few bytes in the holes, so that the chunks are not all alike.
      for (uint64_t at : {uint64_t{0}, c.size / 3, c.size - 1}) {
        // The letter depends on the offset, so the marks can differ from each other. The last
        // offset is size - 1, which is why a sparse case must not have size 0.
        const char mark = static_cast<char>('a' + at % 26);
        ASSERT_EQ(pwrite(fd.get(), &mark, 1, static_cast<off_t>(at)), 1);
      }
    } else {
      std::vector<uint8_t> block(1 << 20);
      // Seeding with the size gives the same content on each run.
      std::mt19937_64 rng(c.size);
      for (uint64_t written = 0; written < c.size;) {
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        // The last block is cut to what remains. For size 0 the loop never runs and the file stays
        // empty.
        const size_t n = std::min<uint64_t>(block.size(), c.size - written);
        ASSERT_EQ(write(fd.get(), block.data(), n), static_cast<ssize_t>(n));
        written += n;
      }
    }
  }
  kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto m = manifest::chunk_reader(manifest::fd_reader(fd));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total_length(), c.size);

  const manifest::Root root = m->root();
  // Builds the same lines that the script prints: the chunks with their lengths, the segments, the
  // canonical root and the content id. Comparing the whole text also checks the order and number
  // of chunks and segments.
  std::string ours;
  for (const auto& chunk : m->chunks()) ours += "chunk " + chunk.digest.to_hex() + " " + std::to_string(chunk.length) + "\n";
  for (const auto& segment : root.segments) ours += "segment " + segment.to_hex() + "\n";
  ours += "root " + kest::encoding::hex(root.canonical_bytes()) + "\n";
  ours += "content " + m->content_id().to_hex() + "\n";

  const Output r = run(py + " " + kScripts + "/manifest_oracle.py " + path);
  // Checked before the comparison, so that a failed script is reported as such and not as a
  // difference in the manifest.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ours, r.out);
  // The canonical bytes must also parse back to an equal root.
  EXPECT_EQ(manifest::Root::from_canonical(root.canonical_bytes()).value(), root);
}

// Sizes around the boundaries: nothing, one byte, exactly one chunk, one byte more, and one byte
// past 128 chunks. Only the last is sparse.
INSTANTIATE_TEST_SUITE_P(Sizes, ManifestOracle,
                         ::testing::Values(FileCase{"empty", 0, false}, FileCase{"one_byte", 1, false},
                                           FileCase{"one_chunk", manifest::CHUNK_LENGTH, false},
                                           FileCase{"one_chunk_and_a_byte", manifest::CHUNK_LENGTH + 1, false},
                                           FileCase{"one_segment_and_a_byte", 128 * manifest::CHUNK_LENGTH + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ksfs_format
