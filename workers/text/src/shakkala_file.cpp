#include "shakkala_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "json_value.h"
#include "utf8_code_points.h"

namespace ot {

namespace {

// Sizes beyond these are no LSTM this worker could run; checking them first keeps every
// product below in range.
constexpr int64_t kMaxDim = 1 << 20;

class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      left_ = static_cast<uint64_t>(in_.tellg());
      in_.seekg(0, std::ios::beg);
    }
  }
  bool open() const { return static_cast<bool>(in_); }

  bool bytes(void* out, uint64_t n) {
    if (n > left_) return false;
    if (n && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    left_ -= n;
    return true;
  }
  bool i32(int32_t& v) { return bytes(&v, 4); }
  bool f32(float& v) { return bytes(&v, 4); }
  // count floats; refused before allocating when the file cannot hold them.
  bool floats(std::vector<float>& v, uint64_t count) {
    if (count > left_ / 4) return false;
    v.resize(count);
    return bytes(v.data(), count * 4);
  }

 private:
  std::ifstream in_;
  uint64_t left_ = 0;
};

bool inRange(int32_t v) { return v > 0 && v <= kMaxDim; }

bool readDir(Reader& r, int32_t H, int32_t I, Dir& d) {
  const uint64_t g = 4 * static_cast<uint64_t>(H);
  return r.floats(d.wx, g * static_cast<uint64_t>(I)) && r.floats(d.wh, g * static_cast<uint64_t>(H)) &&
         r.floats(d.b, g);
}

// A number as a token id: truncated, true and false as 1 and 0, anything else 1. Values
// no 32-bit id can hold read as -1, which the range check refuses.
int32_t tokenId(const JValue& v) {
  if (v.tag == 1) return v.b ? 1 : 0;
  if (v.tag != 2) return 1;
  if (!(v.num > -2147483649.0 && v.num < 2147483648.0)) return -1;
  return static_cast<int32_t>(v.num);
}

JValue parseObject(const std::string& json) {
  JValue v;
  size_t pos = 0;
  if (!JValue::parseValue(json, pos, v) || v.tag != 5) return JValue();
  return v;
}

}  // namespace

std::string readShakkalaWeights(const std::string& path, ShakkalaModel& m) {
  Reader r(path);
  if (!r.open()) return "cannot be opened";
  char magic[4];
  if (!r.bytes(magic, 4)) return "ends early";
  if (std::memcmp(magic, "SHK3", 4) != 0) return "is no SHK3 file";
  const char* early = "ends early";
  if (!r.f32(m.slope) || !r.f32(m.offset) || !r.i32(m.V) || !r.i32(m.E)) return early;
  if (!inRange(m.V) || !inRange(m.E)) return "has sizes out of range";
  if (!r.floats(m.embedding, static_cast<uint64_t>(m.V) * static_cast<uint64_t>(m.E))) return early;
  for (ShakkalaLayer& layer : m.layers) {
    if (!r.i32(layer.H) || !r.i32(layer.I)) return early;
    if (!inRange(layer.H) || !inRange(layer.I)) return "has sizes out of range";
    if (!readDir(r, layer.H, layer.I, layer.fwd) || !readDir(r, layer.H, layer.I, layer.bwd)) return early;
  }
  if (!r.floats(m.scale, kShakkalaFirstWidth) || !r.floats(m.shift, kShakkalaFirstWidth) ||
      !r.floats(m.dense, static_cast<uint64_t>(kShakkalaLastWidth) * kShakkalaClasses) ||
      !r.floats(m.denseBias, kShakkalaClasses)) {
    return early;
  }
  // Each layer reads the one before it; the scale and the dense layer fix the outer widths.
  const ShakkalaLayer* L = m.layers;
  if (2 * L[0].H != kShakkalaFirstWidth || 2 * L[2].H != kShakkalaLastWidth) return "has another network shape";
  if (L[0].I != m.E || L[1].I != 2 * L[0].H || L[2].I != 2 * L[1].H) return "has layers that do not fit together";
  return "";
}

void readShakkalaInVocab(const std::string& json, ShakkalaModel& m) {
  const JValue v = parseObject(json);
  for (const auto& [key, value] : v.obj) {
    if (key == "<UNK>") {
      m.unknownId = tokenId(value);
      continue;
    }
    std::vector<uint32_t> cps = u32(key);
    if (cps.size() == 1) m.inVocab[cps[0]] = tokenId(value);
  }
}

void readShakkalaOutVocab(const std::string& json, ShakkalaModel& m) {
  const JValue v = parseObject(json);
  for (const auto& [key, value] : v.obj) {
    // atoi's reading, without its undefined result for numbers no int holds.
    const long c = std::strtol(key.c_str(), nullptr, 10);
    if (c < 0 || c >= kShakkalaOutVocab) continue;
    const std::string marks = value.tag == 3 ? value.str : "";
    if (marks == "\xD9\x80" || marks == "<GO>" || marks == "<PAD>" || marks == "<UNK>" || marks == "<EOS>") {
      m.outVocab[static_cast<size_t>(c)].clear();
    } else {
      m.outVocab[static_cast<size_t>(c)] = u32(marks);
    }
  }
}

std::string checkShakkalaTokenIds(const ShakkalaModel& m) {
  auto bad = [&](int32_t id) { return id < 0 || id >= m.V; };
  if (bad(m.unknownId)) return "unknown token id " + std::to_string(m.unknownId) + " is outside the embedding";
  for (const auto& [cp, id] : m.inVocab) {
    if (bad(id)) return "token id " + std::to_string(id) + " is outside the embedding";
  }
  return "";
}

}  // namespace ot
