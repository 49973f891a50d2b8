#pragma once
// What goes into each tiny voice model file: the key family and tensor table of every
// model, with random weights of small sizes and the real filter banks. The files mirror
// the real ones: the T3 file holds the speech-token model, its text tokenizer and the
// VoiceEncoder, the turbo T3 file its GPT-2 tokenizer, the S3Gen file the decoder,
// CAMPPlus and S3TokenizerV2.
#include "tiny_gguf_writer.h"

#include <string>
#include <vector>

struct tiny_voice_family {
    const char * name;
    void (*add)(tiny_gguf_writer & w);
};

struct tiny_voice_file {
    const char * name;  // as given to --file
    std::vector<tiny_voice_family> families;
};

const std::vector<tiny_voice_file> & tiny_voice_files();

// Writes the named file; false (with a line on standard error) for an unknown name or a
// file that cannot be written.
bool write_tiny_voice_file(const std::string & file, const std::string & path, uint32_t seed);
