// Loading of the multilingual tokenizer: the vocabulary text, its special ids and the
// fixed language tables.
#include "mtl_json.h"
#include "mtl_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>

namespace zov_uri::chatterbox::detail {

namespace {

// Ids far beyond any real vocabulary would make the id table (one text per id) exhaust
// memory; such a file is refused instead.
constexpr int32_t k_max_token_id = 1 << 24;

// A JSON number as a token id, truncated toward zero; nothing for a value outside the
// 32-bit range (or not a number at all), which no id can be.
std::optional<int32_t> id_from(const json_value & v) {
    if (v.type != json_value::number_type || std::isnan(v.number)) return std::nullopt;
    const double t = std::trunc(v.number);
    // The range is tested before the cast, since converting a double that does not fit in int32_t
    // is undefined. Testing the truncated value lets 2147483647.9 through as 2147483647.
    if (t < -2147483648.0 || t > 2147483647.0) return std::nullopt;
    return int32_t(t);
}

}  // namespace

const std::vector<std::string> & mtl_tokenizer::supported_languages() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<std::string> k_supported = {"en", "es", "fr", "de", "it", "pt", "nl", "pl", "tr",
                                                         "sv", "da", "fi", "no", "el", "ms", "sw", "ar", "ko"};
    return k_supported;
}

const std::vector<std::string> & mtl_tokenizer::all_known_languages() {
    static const std::vector<std::string> k_all_known = [] {
        std::vector<std::string> all = supported_languages();
        // The same five codes stand in check_language. A language that gains support has to leave
        // both places and join supported_languages.
        for (const char * code : {"ja", "he", "ru", "zh", "hi"}) all.emplace_back(code);
        return all;
    }();
    return k_all_known;
}

bool mtl_tokenizer::is_language_supported(const std::string & code) {
    const auto & langs = supported_languages();
    // The comparison is exact, so "EN" is not accepted for "en".
    return std::find(langs.begin(), langs.end(), code) != langs.end();
}

int32_t mtl_tokenizer::token_id(const std::string & text) const {
    for (const auto & t : added_tokens)
        if (t.content == text) return t.id;
    const auto it = vocab.find(text);
    return it == vocab.end() ? -1 : it->second;
}

int32_t mtl_tokenizer::merge_priority(const std::string & rule) const {
    const auto it = merges.find(rule);
    // Priorities are positions in the merges list and start at 0, so -1 cannot be mistaken for
    // one.
    return it == merges.end() ? -1 : it->second;
}

// Builds the reverse table from id to text. Ids that nobody uses keep an empty text, and with no
// tokens at all the table is empty. Callers must have limited the highest id first, because the
// table has one entry for every id up to it.
void mtl_tokenizer::index_vocab() {
    int32_t max_id = -1;
    for (const auto & [text, id] : vocab) max_id = std::max(max_id, id);
    for (const auto & t : added_tokens) max_id = std::max(max_id, t.id);
    id_to_token.assign(size_t(max_id + 1), std::string());
    for (const auto & [text, id] : vocab)
        if (id >= 0) id_to_token[size_t(id)] = text;
    // Written after the vocabulary, so an added token's text wins when both use the same id.
    for (const auto & t : added_tokens)
        if (t.id >= 0) id_to_token[size_t(t.id)] = t.content;
}

bool mtl_tokenizer::load_from_json(const std::string & json_text) {
    json_value root;
    try {
        root = parse_json(json_text);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "mtl_tokenizer: failed to parse JSON: %s\n", e.what());
        return false;
    }
    const json_value * model = root.find("model");
    // Up to the vocabulary step below nothing in the tokenizer has changed. A failure after that
    // point leaves it partly filled.
    if (!model || model->type != json_value::object_type) return false;

    const json_value * type = model->find("type");
    if (!type || type->type != json_value::string_type || type->string != "BPE") {
        const std::string name = !type ? "<missing>" : type->type == json_value::string_type ? type->string : "";
        std::fprintf(stderr, "mtl_tokenizer: unsupported model type '%s' (expected BPE)\n", name.c_str());
        return false;
    }

    const json_value * vocab_json = model->find("vocab");
    if (!vocab_json || vocab_json->type != json_value::object_type) return false;
    vocab.clear();
    vocab.reserve(vocab_json->object.size());
    // An entry whose value is not a usable number is dropped without failing the load.
    for (const auto & [text, value] : vocab_json->object)
        if (const auto id = id_from(value)) vocab[text] = *id;

    const json_value * merges_json = model->find("merges");
    if (!merges_json || merges_json->type != json_value::array_type) return false;
    merges.clear();
    merges.reserve(merges_json->array.size());
    for (size_t i = 0; i < merges_json->array.size(); ++i) {
        const json_value & m = merges_json->array[i];
        // The priority is the place in the file's list, and skipped entries still use up a number.
        // Only the "left right" text form is taken. A repeated rule ends with its last position.
        if (m.type == json_value::string_type) merges[m.string] = int32_t(i);
    }

    const json_value * unk_json = model->find("unk_token");
    // Without this key the name already held, "[UNK]" by default, is used for the lookup below.
    if (unk_json && unk_json->type == json_value::string_type) unk_token = unk_json->string;

    added_tokens.clear();
    const json_value * added_json = root.find("added_tokens");
    if (added_json && added_json->type == json_value::array_type) {
        for (const json_value & a : added_json->array) {
            const json_value * content = a.find("content");
            const json_value * id = a.find("id");
            // find gives null for an element that is not an object, so such elements are skipped
            // here as well.
            if (!content || content->type != json_value::string_type || !id) continue;
            if (const auto v = id_from(*id)) added_tokens.push_back({content->string, *v});
        }
    }
    // encode takes the first added token that matches, so a longer one must come before any that
    // is its prefix. Equal lengths keep the file's order.
    std::stable_sort(added_tokens.begin(), added_tokens.end(),
                     [](const added_token & a, const added_token & b) { return a.content.size() > b.content.size(); });

    // The special ids can come from either source, so they are looked up once both the vocabulary
    // and the added tokens are in place.
    sot = token_id("[START]");
    eot = token_id("[STOP]");
    unk = token_id(unk_token);
    space = token_id("[SPACE]");
    // "[SPACE]" is not required, and its id stays -1 when absent. A negative id given in the file
    // counts as missing here.
    if (sot < 0 || eot < 0 || unk < 0) {
        std::fprintf(stderr, "mtl_tokenizer: missing required special tokens (sot=%d eot=%d unk=%d)\n", sot, eot, unk);
        return false;
    }
    int32_t max_id = -1;
    for (const auto & [text, id] : vocab) max_id = std::max(max_id, id);
    for (const auto & t : added_tokens) max_id = std::max(max_id, t.id);
    // This has to come before index_vocab, which allocates one string per id. The limit itself,
    // 16777216, is still accepted.
    if (max_id > k_max_token_id) {
        std::fprintf(stderr, "mtl_tokenizer: token id %d out of range\n", max_id);
        return false;
    }
    index_vocab();
    return true;
}

bool mtl_tokenizer::load_from_file(const std::string & path) {
    // Binary mode keeps the bytes as stored, without line-end translation on Windows.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "mtl_tokenizer: failed to open %s\n", path.c_str());
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return load_from_json(text);
}

}  // namespace zov_uri::chatterbox::detail
