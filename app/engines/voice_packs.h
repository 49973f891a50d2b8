#pragma once
// The voice packs of the kinds that the fast worker tells apart by the request's "family"
// rather than by the manifest: Supertonic packs and natural packs, each a folder beside the
// worker's own pack, named by the "model" a request gives. This reads only what a folder
// holds; it never loads a model.
#include <filesystem>
#include <set>
#include <string>

#include "platform/json.h"

namespace ov::VoicePacks {

// The pack in `folder`, or null when it is neither kind or is missing a part the worker needs:
// {"model": folder name, "family": "supertonic" or "natural", "voices": count of its own
// voices, "mixed" (Supertonic): count of the voices the worker mixes from them, which follow
// its own in speaker order, "names": the natural pack's voice names, one per voice, in speaker
// order}.
Json describe(const std::filesystem::path& folder);

// Every pack of those kinds in `root` (the worker's pack root), in folder name order; folders
// whose names a request cannot give and the folders named in `skip` are left out.
Json list(const std::filesystem::path& root, const std::set<std::string>& skip = {});

}  // namespace ov::VoicePacks
