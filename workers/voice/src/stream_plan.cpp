/*
 * Turns token counts, float samples and live text into pieces that can be streamed, without
 * touching a model. The chunk plan is a list of cumulative boundaries, so a chunk is the span
 * between two neighbours. Samples go through one conversion to bytes and one write that ends in a
 * flush, which keeps audio from waiting in the stdio buffer. The sentence cutter keeps no state of
 * its own: unspoken text stays in the caller's string between calls.
 */
#include "stream_plan.h"

#include <algorithm>
#include <cmath>

namespace {

// The decoder drops six mel frames (three tokens) of look-ahead from a chunk that is not
// the last; a first chunk of no more tokens than that yields no audio and is refused.
constexpr int32_t kLookaheadTokens = 3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// With total 90, chunk 25 and first 10 the loop gives 0, 10, 35, 60, 85, 90. The last chunk holds
// 5 tokens, below the minimum tail of 8, so 85 is removed and the plan ends 60, 90.
std::vector<int32_t> stream_chunk_plan(int32_t total, int32_t chunk, int32_t first) {
    if (total < 1) return {};
    if (chunk < 1) chunk = total;
    if (first < 1) first = chunk;
    std::vector<int32_t> b{0, first < total ? first : total};
    while (b.back() < total) b.push_back(int32_t(std::min<int64_t>(int64_t(b.back()) + chunk, total)));
    const int32_t min_tail = chunk / 3 >= 7 ? chunk / 3 : 6;
    // Removes the boundary before the last, never total itself. The size test keeps a plan of one
    // chunk whole.
    if (b.size() >= 3 && b[b.size() - 1] - b[b.size() - 2] < min_tail) b.erase(b.end() - 2);
    while (b.size() >= 3 && b[1] <= kLookaheadTokens) b.erase(b.begin() + 1);
    return b;
}

int32_t stream_gap_ms(int32_t crossfade_ms) {
    if (crossfade_ms <= 0) return 0;
    return 2 * crossfade_ms >= 151 ? 2 * crossfade_ms : 150;
}

std::vector<uint8_t> pcm_to_s16le(const std::vector<float> & pcm) {
    std::vector<uint8_t> out(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        long v = std::lroundf(pcm[i] * 32767.0f);
        // 1.0 gives exactly 32767 and -1.0 gives -32767. Louder samples are held at the limits,
        // since the narrowing below would otherwise wrap them to the opposite sign.
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        const uint16_t u = uint16_t(int16_t(v));
        out[2 * i] = uint8_t(u & 0xFF);
        out[2 * i + 1] = uint8_t(u >> 8);
    }
    return out;
}

bool stream_emit_pcm(std::FILE * f, const std::vector<float> & pcm) {
    const std::vector<uint8_t> bytes = pcm_to_s16le(pcm);
    // An empty vector skips the write but still flushes.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return false;
    return std::fflush(f) == 0 && !std::ferror(f);
}

bool stream_emit_pcm_stdout(const std::vector<float> & pcm) { return stream_emit_pcm(stdout, pcm); }

bool take_live_sentence(std::string & pending, std::string & out, bool flush, const live_cut_rules & rules) {
    if (pending.empty()) return false;
    size_t cut = std::string::npos;
    const size_t n = pending.size();
    for (size_t i = 0; i < n && cut == std::string::npos; ++i) {
        const char c = pending[i];
        const bool ender = rules.by_line ? c == '\n' : (c == '\n' || c == '.' || c == '!' || c == '?');
        if (!ender) continue;
        // An ender in the last byte closes the sentence at once, without waiting to see what
        // follows. Inside the text it counts only before white space or a capital: "3.14 is" is
        // not cut at the point, "Yes.No" is.
        if (i + 1 == n) {
            cut = n;
        } else if (rules.by_line || c == '\n' || is_space(pending[i + 1]) ||
                   (pending[i + 1] >= 'A' && pending[i + 1] <= 'Z')) {
            cut = i + 1;
            while (cut < n && is_space(pending[cut])) ++cut;
        }
    }
    if (cut == std::string::npos) {
        if (flush) {
            cut = n;
        } else if (rules.max_chars > 0 && n > 2 * size_t(rules.max_chars)) {
            cut = size_t(rules.max_chars);
        } else if (rules.max_chars <= 0 && rules.max_pending > 0 && n > rules.max_pending) {
            // Without a length limit, text that never ends a sentence would grow without
            // bound; it is spoken in pieces of this size, cut on a character boundary.
            cut = rules.max_pending;
            while (cut > 1 && (static_cast<unsigned char>(pending[cut]) & 0xC0) == 0x80) --cut;
        } else {
            return false;
        }
    }
    // Spaces after the ender go out with this sentence, so the next one starts at its first
    // visible character.
    out = pending.substr(0, cut);
    pending.erase(0, cut);
    return true;
}

std::string live_display_text(const std::string & text) {
    if (text.size() <= 80) return text;
    return text.substr(0, 77) + "...";
}

bool has_word_characters(const std::string & text) {
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 128) return true;
    }
    return false;
}
