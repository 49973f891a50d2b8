/*
 * Turns the bytes of a binary property list into a tree of shared values. Reader's constructor
 * checks the trailer and the place of the offset table; top() then decodes from the root, with
 * object() resolving a reference to an offset and decode() calling it back for array elements,
 * keys and values. Bounds, depth, lookups and memory are checked on the way, and a failed check
 * throws through bad(), so no partial tree is returned.
 */
#include "binary_plist.h"

#include <cstring>
#include <unordered_map>

#include "attributed_text.h"
#include "unicode_text.h"

namespace ov {

// Takes the first match when a key is repeated. keys[i] is read without a null test, as decode()
// stores only string objects there.
const PlistValue* PlistValue::find(std::string_view key) const {
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    if (keys[i]->bytes == key) return values[i].get();
  }
  return nullptr;
}

namespace {

constexpr int kMaxDepth = 64;
// References may repeat (a list of one object many times over); the budget bounds the work
// a small hostile file can ask for.
constexpr size_t kObjectBudget = 1u << 20;
// What parsing may hold: objects in a crafted file can overlap (each offset a different
// object over the same bytes), so sharing alone does not keep memory in proportion to the
// file. Every value, reference and byte copied is charged against this.
constexpr size_t kBaseMemoryBudget = 64u << 20;
// A 1 MiB file may thus hold 64 + 8 = 72 MiB.
constexpr size_t kMemoryPerFileByte = 8;

[[noreturn]] void bad(const char* why) { throw DocumentError(std::string("damaged property list: ") + why); }

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b), budget_(kBaseMemoryBudget + kMemoryPerFileByte * b.size()) {
    // The size is tested first, so that the subtraction below cannot wrap.
    if (b_.size() < 8 + 32 || b_.substr(0, 8) != "bplist00") bad("no header");
    const size_t t = b_.size() - 32;
    offsetSize_ = byte(t + 6);
    refSize_ = byte(t + 7);
    count_ = be(t + 8, 8);
    top_ = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) bad("field sizes");
    if (count_ == 0 || top_ >= count_) bad("object count");
    // Dividing the room instead of multiplying count_ avoids overflow, and offsetOf() relies on
    // the result for its own arithmetic. With 100 bytes between the table's start and the trailer
    // and 2-byte offsets, 50 objects pass and 51 do not.
    if (tableOffset_ < 8 || tableOffset_ > t || count_ > (t - tableOffset_) / offsetSize_) bad("offset table");
  }

  PlistValue::Ref top() { return object(top_, 0); }

 private:
  uint8_t byte(size_t at) const {
    if (at >= b_.size()) bad("out of bounds");
    return static_cast<uint8_t>(b_[at]);
  }

  uint64_t be(size_t at, size_t n) const {
    if (n > 8 || at > b_.size() || n > b_.size() - at) bad("out of bounds");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b_[at + i]);
    return v;
  }

  size_t offsetOf(uint64_t ref) const {
    if (ref >= count_) bad("object reference");
    uint64_t off = be(static_cast<size_t>(tableOffset_ + ref * offsetSize_), offsetSize_);
    if (off < 8 || off >= tableOffset_) bad("object offset");
    return static_cast<size_t>(off);
  }

  // Length from the marker's low nibble, or from the integer object that follows it.
  size_t length(uint8_t info, size_t& at) const {
    // A low nibble under 15 is the length itself and at stays put. After marker 0x5F, the bytes
    // 0x10 0x14 give a length of 20 and at moves on by 2, to the contents.
    if (info != 0x0F) return info;
    uint8_t m = byte(at);
    if ((m & 0xF0) != 0x10) bad("length");
    size_t n = size_t{1} << (m & 0x0F);
    if (n > 8) bad("length");
    uint64_t len = be(at + 1, n);
    at += 1 + n;
    if (len > b_.size()) bad("length");
    return static_cast<size_t>(len);
  }

  void charge(size_t bytes) {
    // held_ never exceeds budget_, so the subtraction cannot wrap.
    if (bytes > budget_ - held_) bad("more than its size can hold");
    held_ += bytes;
  }

  std::string_view span(size_t at, size_t n) const {
    if (at > b_.size() || n > b_.size() - at) bad("out of bounds");
    return b_.substr(at, n);
  }

  // Read once per offset: distinct references, even distinct table entries, that lead to
  // the same bytes share one value.
  PlistValue::Ref object(uint64_t ref, int depth) {
    if (depth > kMaxDepth) bad("nested too deeply");
    // Counts every lookup, also those that read_ answers.
    if (++used_ > kObjectBudget) bad("too many objects");
    size_t at = offsetOf(ref);
    auto known = read_.find(at);
    if (known != read_.end()) return known->second;
    charge(sizeof(PlistValue));
    // The value enters read_ only once decoded, so an object that contains itself is not found
    // there and recurses until the depth limit rejects it.
    auto value = std::make_shared<const PlistValue>(decode(at, depth));
    read_.emplace(at, value);
    return value;
  }

  PlistValue decode(size_t at, int depth) {
    uint8_t marker = byte(at++);
    uint8_t type = marker >> 4, info = marker & 0x0F;
    PlistValue v;
    switch (type) {
      case 0x0:
        // Other low nibbles leave the value null instead of failing.
        if (info == 0x8 || info == 0x9) {
          v.kind = PlistValue::Kind::boolean;
          v.boolean = info == 0x9;
        }
        return v;
      case 0x1: {
        size_t n = size_t{1} << info;
        if (n > 16) bad("integer");
        v.kind = PlistValue::Kind::integer;
        // Of a 16-byte integer only the low 8 bytes are kept. Shorter ones are not sign-extended:
        // a single 0xFF reads as 255.
        v.integer = static_cast<int64_t>(be(at + (n == 16 ? 8 : 0), n == 16 ? 8 : n));
        return v;
      }
      case 0x2:
      case 0x3: {
        size_t n = type == 0x3 ? 8 : size_t{1} << info;
        v.kind = type == 0x3 ? PlistValue::Kind::date : PlistValue::Kind::real;
        if (n == 4) {
          uint32_t bits = static_cast<uint32_t>(be(at, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          v.real = f;
        } else if (n == 8) {
          uint64_t bits = be(at, 8);
          std::memcpy(&v.real, &bits, 8);
        } else {
          bad("real");
        }
        return v;
      }
      case 0x4:
      case 0x5: {
        size_t n = length(info, at);
        v.kind = type == 0x4 ? PlistValue::Kind::data : PlistValue::Kind::string;
        std::string_view raw = span(at, n);
        charge(n);
        v.bytes = std::string(raw);
        if (type == 0x5 && !text::isValidUtf8(v.bytes)) {
          v.bytes = text::sanitizeUtf8(v.bytes);
          // Sanitizing can lengthen the text; only the growth is charged, as n already was.
          charge(v.bytes.size() > n ? v.bytes.size() - n : 0);
        }
        return v;
      }
      case 0x6: {
        size_t n = length(info, at);
        // Keeps n * 2 and 3 * n from overflowing before span() checks the real bounds.
        if (n > b_.size() / 2) bad("string length");
        std::string_view raw = span(at, n * 2);
        charge(3 * n);  // the UTF-8 text takes at most three bytes per unit
        std::u16string units(n, u'\0');
        for (size_t i = 0; i < n; ++i) {
          units[i] = static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) << 8 | static_cast<uint8_t>(raw[2 * i + 1]));
        }
        v.kind = PlistValue::Kind::string;
        if (!text::utf16ToUtf8(units, v.bytes)) bad("string");
        return v;
      }
      case 0x8:
        v.kind = PlistValue::Kind::uid;
        // The nibble can ask for up to 16 bytes; be() rejects more than 8.
        v.integer = static_cast<int64_t>(be(at, static_cast<size_t>(info) + 1));
        return v;
      case 0xA: {
        size_t n = length(info, at);
        if (n > b_.size() / refSize_) bad("array length");
        v.kind = PlistValue::Kind::array;
        charge(n * sizeof(PlistValue::Ref));
        for (size_t i = 0; i < n; ++i) v.items.push_back(object(be(at + i * refSize_, refSize_), depth + 1));
        return v;
      }
      case 0xD: {
        size_t n = length(info, at);
        if (n > b_.size() / (2 * refSize_)) bad("dictionary length");
        v.kind = PlistValue::Kind::dict;
        charge(2 * n * sizeof(PlistValue::Ref));
        // The n key references come first, then the n value references: with n = 3 and 1-byte
        // references, key 1 is read at offset 1 from at and its value at offset 4.
        for (size_t i = 0; i < n; ++i) {
          PlistValue::Ref key = object(be(at + i * refSize_, refSize_), depth + 1);
          if (key->kind != PlistValue::Kind::string) bad("dictionary key");
          v.keys.push_back(std::move(key));
          v.values.push_back(object(be(at + (n + i) * refSize_, refSize_), depth + 1));
        }
        return v;
      }
      default:
        bad("unknown object type");
    }
  }

  std::string_view b_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, top_ = 0, tableOffset_ = 0;
  size_t used_ = 0;
  size_t budget_, held_ = 0;
  std::unordered_map<size_t, PlistValue::Ref> read_;
};

}  // namespace

// The values own their bytes, so the result stays valid after the Reader and the input are gone.
PlistValue::Ref parseBinaryPlist(std::string_view bytes) { return Reader(bytes).top(); }

}  // namespace ov
