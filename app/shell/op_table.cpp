#include "op_table.h"

namespace ov::shell {

const std::vector<OpInfo>& opTable() {
  using A = OpArea;
  static const std::vector<OpInfo> table = {
      {"ready", A::App, false},           {"appInfo", A::App, false},
      {"bookOpen", A::App, false},        {"prefsGet", A::App, false},
      {"prefsSet", A::App, false},        {"reveal", A::Desktop, false},
      {"copyText", A::Desktop, false},    {"openLink", A::Desktop, false},
      {"openPrivacy", A::Desktop, false}, {"testLog", A::Test, false},
      {"testShot", A::Test, true},        {"testResize", A::Test, false},
      {"engines", A::Engines, false},     {"engineDownload", A::Engines, false},
      {"engineCancel", A::Engines, false}, {"engineRemove", A::Engines, false},
      {"textJob", A::Engines, false},     {"textCancel", A::Engines, false},
      {"voiceEngine", A::Engines, false}, {"synth", A::Engines, false},
      {"synthCancel", A::Engines, false}, {"synthPause", A::Engines, false},
      {"synthResume", A::Engines, false}, {"voicePacks", A::Engines, false},
      {"synthInFlight", A::Engines, false},
      {"soundList", A::Audio, false},
      {"soundPath", A::Audio, true},      {"chooseAudio", A::Audio, true},
      {"play", A::Audio, false},          {"pause", A::Audio, false},
      {"resume", A::Audio, false},        {"stop", A::Audio, false},
      {"setRate", A::Audio, false},       {"seek", A::Audio, false},
      {"playState", A::Audio, false},     {"previewChapter", A::Audio, false},
      {"studioCancel", A::Audio, false},  {"export", A::Audio, true},
      {"videoThumbs", A::Publishing, true}, {"videoStill", A::Publishing, true},
      {"chooseMedia", A::Publishing, true}, {"videoExport", A::Publishing, true},
      {"videoCancel", A::Publishing, false}, {"phoneShare", A::Publishing, true},
      {"phoneShareStop", A::Publishing, false}, {"bookList", A::Library, false},
      {"bookLoad", A::Library, false},    {"bookSave", A::Library, false},
      {"bookTrash", A::Library, false},   {"bookPaths", A::Library, false},
      {"bookClean", A::Library, false},   {"bookReveal", A::Library, false},
      {"bookCover", A::Library, true},    {"filesExist", A::Library, false},
      {"audioSave", A::Library, false},   {"previewPath", A::Library, false},
      {"keepSource", A::Library, true},   {"revealSources", A::Library, false},
      {"locateSource", A::Library, true}, {"importDoc", A::Import, true},
      {"importDocs", A::Import, true},    {"importLink", A::Import, true},
      {"importPath", A::Import, true},    {"importCancel", A::Import, false},
      {"projectOpen", A::Import, true},
      {"projectSave", A::Import, true},   {"projectPackage", A::Import, true},
      {"voiceList", A::Voices, false},    {"voiceAddFile", A::Voices, true},
      {"voiceDelete", A::Voices, false},  {"voiceRename", A::Voices, false},
      {"voiceRecordStart", A::Voices, true}, {"voiceRecordLevel", A::Voices, false},
      {"voiceRecordStop", A::Voices, true},
      {"enginesFolderOpen", A::Engines, false},
  };
  return table;
}

const OpInfo* findOp(std::string_view name) {
  for (const OpInfo& op : opTable())
    if (op.name == name) return &op;
  return nullptr;
}

bool isTestOp(std::string_view name) {
  const OpInfo* op = findOp(name);
  return op && op->area == OpArea::Test;
}

}  // namespace ov::shell
