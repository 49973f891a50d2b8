// Writes the Unicode tables of the voice worker's multilingual tokenizer (lower-case
// mappings, compatibility decompositions and canonical combining classes) as a C++ source
// file, from ICU's character data. The tokenizer itself does not link ICU: the tables are
// generated once and kept in the tree, so a newer ICU on a build machine cannot change
// how text is tokenized. The tables follow Unicode 15.1; 15.0 data (ICU 72) gives the same
// tables, since 15.1 added only ideographs and ideographic description characters, none
// of which has a lower-case form, a decomposition in these blocks or a combining class.
//
//   gen_mtl_unicode_tables OUT.cpp
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using block = std::pair<uint32_t, uint32_t>;

// Blocks whose upper-case letters the tokenizer lowers.
const std::vector<block> k_lower_blocks = {
    {0x0080, 0x00FF},  // Latin-1 Supplement
    {0x0100, 0x017F},  // Latin Extended-A
    {0x0180, 0x024F},  // Latin Extended-B
    {0x0370, 0x03FF},  // Greek and Coptic
    {0x0400, 0x04FF},  // Cyrillic
    {0x0500, 0x052F},  // Cyrillic Supplement
    {0x1E00, 0x1EFF},  // Latin Extended Additional
    {0x1F00, 0x1FFF},  // Greek Extended
    {0x2100, 0x214F},  // Letterlike Symbols
    {0x2150, 0x218F},  // Number Forms
    {0x2460, 0x24FF},  // Enclosed Alphanumerics
    {0xFF00, 0xFFEF},  // Halfwidth and Fullwidth Forms
};

// Blocks whose characters the tokenizer decomposes (compatibility decomposition).
const std::vector<block> k_nfkd_blocks = {
    {0x0080, 0x00FF},  // Latin-1 Supplement
    {0x0100, 0x017F},  // Latin Extended-A
    {0x0180, 0x024F},  // Latin Extended-B
    {0x02B0, 0x02FF},  // Spacing Modifier Letters
    {0x0300, 0x036F},  // Combining Diacritical Marks
    {0x0370, 0x03FF},  // Greek and Coptic
    {0x0400, 0x04FF},  // Cyrillic
    {0x0600, 0x06FF},  // Arabic
    {0x0900, 0x097F},  // Devanagari
    {0x1D00, 0x1D7F},  // Phonetic Extensions
    {0x1D80, 0x1DBF},  // Phonetic Extensions Supplement
    {0x1E00, 0x1EFF},  // Latin Extended Additional
    {0x1F00, 0x1FFF},  // Greek Extended
    {0x2000, 0x206F},  // General Punctuation
    {0x2070, 0x209F},  // Superscripts and Subscripts
    {0x20A0, 0x20CF},  // Currency Symbols
    {0x2100, 0x214F},  // Letterlike Symbols
    {0x2150, 0x218F},  // Number Forms
    {0x2460, 0x24FF},  // Enclosed Alphanumerics
    {0x3000, 0x303F},  // CJK Symbols and Punctuation
    {0x3040, 0x309F},  // Hiragana
    {0x30A0, 0x30FF},  // Katakana
    {0x3130, 0x318F},  // Hangul Compatibility Jamo
    {0xFB00, 0xFB4F},  // Alphabetic Presentation Forms
    {0xFB50, 0xFDFF},  // Arabic Presentation Forms-A
    {0xFE30, 0xFE4F},  // CJK Compatibility Forms
    {0xFE70, 0xFEFF},  // Arabic Presentation Forms-B
    {0xFF00, 0xFFEF},  // Halfwidth and Fullwidth Forms
};

struct mapping {
    uint32_t cp;
    std::vector<uint32_t> to;
};

std::vector<uint32_t> code_points(const icu::UnicodeString & s) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(uint32_t(c));
        i += U16_LENGTH(c);
    }
    return out;
}

bool lower_mappings(std::vector<mapping> & out) {
    for (const auto & [lo, hi] : k_lower_blocks) {
        for (uint32_t cp = lo; cp <= hi; ++cp) {
            UChar src[2];
            int32_t n = 0;
            U16_APPEND_UNSAFE(src, n, UChar32(cp));
            UChar dst[16];
            UErrorCode err = U_ZERO_ERROR;
            // The root locale's full mapping of the character on its own: U+0130 gives
            // two code points and a lone capital sigma the medial form.
            const int32_t len = u_strToLower(dst, 16, src, n, "", &err);
            if (U_FAILURE(err)) return false;
            const auto to = code_points(icu::UnicodeString(dst, len));
            if (to.size() == 1 && to[0] == cp) continue;
            out.push_back({cp, to});
        }
    }
    return true;
}

bool nfkd_mappings(std::vector<mapping> & out) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2 * nfkd = icu::Normalizer2::getNFKDInstance(err);
    if (U_FAILURE(err)) return false;
    for (const auto & [lo, hi] : k_nfkd_blocks) {
        for (uint32_t cp = lo; cp <= hi; ++cp) {
            if (cp >= 0xAC00 && cp <= 0xD7A3) continue;  // Hangul syllables are decomposed arithmetically
            const icu::UnicodeString n = nfkd->normalize(icu::UnicodeString(UChar32(cp)), err);
            if (U_FAILURE(err)) return false;
            const auto to = code_points(n);
            if (to.size() == 1 && to[0] == cp) continue;
            out.push_back({cp, to});
        }
    }
    return true;
}

void write_map(FILE * f, const char * table, const char * data, const std::vector<mapping> & rows) {
    size_t total = 0;
    for (const auto & r : rows) total += r.to.size();
    std::fprintf(f, "const mtl_map_row %s[] = {\n", table);
    size_t first = 0;
    for (const auto & r : rows) {
        std::fprintf(f, "    {0x%04X, %zu, %zu},\n", r.cp, first, r.to.size());
        first += r.to.size();
    }
    std::fprintf(f, "};\nconst size_t %s_rows = %zu;\n\n", table, rows.size());
    std::fprintf(f, "const uint32_t %s[] = {", data);
    size_t i = 0;
    for (const auto & r : rows) {
        for (uint32_t c : r.to) {
            std::fprintf(f, "%s0x%04X,", i % 10 == 0 ? "\n    " : " ", c);
            ++i;
        }
    }
    std::fprintf(f, "\n};\nconst size_t %s_size = %zu;\n\n", data, total);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
        return 2;
    }
    std::vector<mapping> lower, nfkd;
    if (!lower_mappings(lower) || !nfkd_mappings(nfkd)) {
        std::fprintf(stderr, "gen_mtl_unicode_tables: ICU failed\n");
        return 1;
    }
    std::vector<std::pair<uint32_t, uint8_t>> ccc;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const uint8_t c = u_getCombiningClass(UChar32(cp));
        if (c) ccc.emplace_back(cp, c);
    }
    FILE * f = std::fopen(argv[1], "w");
    if (!f) {
        std::fprintf(stderr, "gen_mtl_unicode_tables: cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(f,
                 "// Generated by tools/gen_mtl_unicode_tables from the Unicode %s character data of ICU %s;\n"
                 "// regenerate rather than edit.\n"
                 "#include \"mtl_unicode_tables.h\"\n\n",
                 U_UNICODE_VERSION, U_ICU_VERSION);
    write_map(f, "k_mtl_lower_table", "k_mtl_lower_data", lower);
    write_map(f, "k_mtl_nfkd_table", "k_mtl_nfkd_data", nfkd);
    std::fprintf(f, "const mtl_ccc_row k_mtl_ccc_table[] = {\n");
    for (const auto & [cp, c] : ccc) std::fprintf(f, "    {0x%04X, %u},\n", cp, unsigned(c));
    std::fprintf(f, "};\nconst size_t k_mtl_ccc_table_rows = %zu;\n", ccc.size());
    const bool ok = std::fclose(f) == 0;
    std::printf("lower %zu rows, nfkd %zu rows, ccc %zu rows\n", lower.size(), nfkd.size(), ccc.size());
    return ok ? 0 : 1;
}
