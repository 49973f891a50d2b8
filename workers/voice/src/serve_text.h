#pragma once
// Text preparation of a "synth" request: letter counts, phrase endings, the clean-up
// that makes a line readable for the speech-token model, and the splitter that cuts it
// into pieces the model reads in one pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovserve {

// Letters per code point: 3 for Hangul syllables and CJK ideographs, 0 for the space and
// the Arabic vowel marks, 1 for everything else.
int32_t count_letters(const std::string & s);

// Whether s ends with one of the phrase-ending punctuation texts.
bool ends_phrase(const std::string & s);

// Replaces every occurrence of from; inserted text is never searched again.
void replace_all(std::string & s, const char * from, const char * to);

// White space collapsed, punctuation normalised, a full stop added when the text does not
// end a phrase. Empty when the text held only white space.
std::string clean_text(const std::string & s);

// The byte limit of one piece: the larger of max_chars and 150 letters' worth of bytes.
size_t piece_limit(const std::string & text, int32_t max_chars);

// Sentences, long sentences cut at clause marks or spaces, short cuts merged; every
// piece but the last ends a phrase. A limit of 0 keeps the text whole.
std::vector<std::string> split_pieces(const std::string & text, size_t limit);

// Splits a piece at the space nearest its middle, preferring a space after a comma or
// semicolon. False when the piece has no inner space.
bool split_in_halves(const std::string & piece, std::string & first, std::string & second);

}  // namespace ovserve
