/*
 * Answers a request with one of two engines, chosen by whether the folder holds catt.onnx, and
 * loads that engine on first use. Both paths share linesJson, which takes the engine as a plain
 * function pointer.
 */
#include "tashkeel.h"

#include <fstream>

#include "catt_engine.h"
#include "shakkala_engine.h"
#include "worker_state.h"

namespace ot {

namespace {

// The Shakkala network says which engine answered: the client shows it.
constexpr int kShakkalaEngine = 3;

std::string linesJson(const JValue& req, std::string (*diacritize)(const std::string&)) {
  std::string json = "[";
  bool first = true;
  for (const JValue& line : req.elements("lines")) {
    if (!first) json += ",";
    first = false;
    // An element that is no string is treated as an empty line, so the reply keeps one entry per
    // requested line and the indexes still match.
    json += jstr(diacritize(line.tag == 3 ? line.str : std::string()));
  }
  return json + "]";
}

// Binds the global S, since linesJson accepts only a function of the line.
std::string shakkalaWithS(const std::string& line) { return shakkalaLine(S, line); }

}  // namespace

void tashkeel(const JValue& req, const std::string& id) {
  const std::string dir = req.text("dir");
  if (std::ifstream(dir + "/catt.onnx", std::ios::binary)) {
    if (!C.tried) loadCatt(dir);
    if (!C.ready) return writeError(id, "model");
    writeLine(JObj().str("id", id).boolean("ok", true).raw("lines", linesJson(req, cattDiacritizeLine)).done());
    return;
  }
  // S.loaded stays false after a failed load, so the next request tries again.
  if (!S.loaded && !loadShakkala(dir)) return writeError(id, "model");
  writeLine(JObj()
                .str("id", id)
                .boolean("ok", true)
                .num("eng", kShakkalaEngine)
                .raw("lines", linesJson(req, shakkalaWithS))
                .done());
}

}  // namespace ot
