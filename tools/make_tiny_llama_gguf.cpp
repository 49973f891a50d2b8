// Writes a tiny random-weight llama GGUF for the text worker's tests: the "llama"
// architecture with two blocks, a SentencePiece vocabulary with byte fallback, the Gemma
// turn markers "<start_of_turn>" and "<end_of_turn>" as control tokens, and a Gemma chat
// template.
//
// The output layer gives every control, unknown and byte token a zero row, so their
// logits are exactly 0 while word pieces spread far on both sides: greedy decoding and a
// top-k of 20 never pick an end-of-generation token, and every step yields text. That
// keeps generation lengths under the test's control (a budget or "max_tokens").
//
// With --dialogue the blocks add nothing (zero attention output and feed-forward down
// weights), so each step's logits depend on the current token alone, and the embeddings and
// output rows chain four words into a loop: any token is followed by " A:", then " hello",
// " B:", " you", " A:" and so on. Generation then always writes a two-voice dialogue.
//
// Usage: make_tiny_llama_gguf OUT.gguf [--seed N] [--chat-template TEXT] [--dialogue]
//                              [--shape EMBD,LAYERS,HEADS,KV_HEADS,FF]
// (--shape: a wider model of a chosen shape, for the speed benchmarks)
#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int kEmbd = 64;
int kHeads = 4;
int kKvHeads = 4;
int kFf = 128;
int kLayers = 2;
constexpr int kContext = 8192;

enum TokenType { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
  void add(const std::string& t, float score, TokenType type) {
    tokens.push_back(t);
    scores.push_back(score);
    types.push_back(type);
  }
};

const char* kGemmaTemplate =
    "{{ bos_token }}{% for message in messages %}{% if (message['role'] == 'assistant') %}"
    "{% set role = 'model' %}{% else %}{% set role = message['role'] %}{% endif %}"
    "{{ '<start_of_turn>' + role + '\n' + message['content'] | trim + '<end_of_turn>\n' }}{% endfor %}"
    "{% if add_generation_prompt %}{{'<start_of_turn>model\n'}}{% endif %}";

Vocab makeVocab(bool dialogue) {
  Vocab v;
  v.add("<unk>", 0, kUnknown);
  v.add("<s>", 0, kControl);
  v.add("</s>", 0, kControl);
  v.add("<start_of_turn>", 0, kControl);
  v.add("<end_of_turn>", 0, kControl);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.add(name, 0, kByte);
  }
  const std::string space = "\xE2\x96\x81";  // SentencePiece's word-start mark
  v.add(space, -10, kNormal);
  for (char c = 33; c < 127; ++c) v.add(std::string(1, c), -10, kNormal);
  const std::string consonants = "bdfgklmnprstvz", vowels = "aeiou";
  for (char c : consonants)
    for (char w : vowels) {
      std::string syl{c, w};
      v.add(syl, -5, kNormal);
      v.add(space + syl, -4, kNormal);
    }
  for (const char* word : {"the", "and", "you", "are", "translate", "text", "line", "model", "user", "hello"})
    v.add(space + word, -2, kNormal);
  if (dialogue)
    for (const char* word : {"A:", "B:"}) v.add(space + word, -2, kNormal);
  return v;
}

struct Writer {
  ggml_context* ctx;
  gguf_context* gguf;
  std::mt19937 rng;

  ggml_tensor* add(const std::string& name, int64_t ne0, int64_t ne1, float scale) {
    ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
    ggml_set_name(t, name.c_str());
    auto* d = static_cast<float*>(t->data);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = scale < 0 ? 1.0f : nd(rng) * scale;
    gguf_add_tensor(gguf, t);
    return t;
  }
};

// One-hot embeddings: every token on dimension 0, the four words of the loop on 1 to 4; each
// word's output row points at the dimension of the word before it.
void chainDialogue(const Vocab& vocab, ggml_tensor* embd, ggml_tensor* out) {
  auto id = [&](const std::string& text) {
    for (size_t t = 0; t < vocab.tokens.size(); ++t)
      if (vocab.tokens[t] == text) return static_cast<int64_t>(t);
    std::fprintf(stderr, "no token %s\n", text.c_str());
    std::exit(1);
  };
  const std::string space = "\xE2\x96\x81";
  const int64_t loop[4] = {id(space + "A:"), id(space + "hello"), id(space + "B:"), id(space + "you")};
  auto* e = static_cast<float*>(embd->data);
  auto* o = static_cast<float*>(out->data);
  std::memset(e, 0, ggml_nbytes(embd));
  std::memset(o, 0, ggml_nbytes(out));
  const int64_t nVocab = static_cast<int64_t>(vocab.tokens.size());
  for (int64_t t = 0; t < nVocab; ++t) e[t * kEmbd] = 1.0f;
  const float big = 4.0f;  // after the RMS norm a one-hot row is 8 long: a margin of 32
  for (int k = 0; k < 4; ++k) {
    e[loop[k] * kEmbd] = 0.0f;
    e[loop[k] * kEmbd + 1 + k] = 1.0f;
    o[loop[(k + 1) % 4] * kEmbd + 1 + k] = big;
  }
  o[loop[0] * kEmbd] = big;  // every other token leads into the loop
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.gguf [--seed N] [--chat-template TEXT] [--dialogue] [--shape E,L,H,KVH,FF]\n",
                 argv[0]);
    return 2;
  }
  unsigned seed = 7;
  const char* chatTemplate = kGemmaTemplate;
  bool dialogue = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dialogue") == 0) dialogue = true;
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--chat-template") == 0) chatTemplate = argv[i + 1];
    if (std::strcmp(argv[i], "--shape") == 0 &&
        (std::sscanf(argv[i + 1], "%d,%d,%d,%d,%d", &kEmbd, &kLayers, &kHeads, &kKvHeads, &kFf) != 5 || kEmbd < 1 ||
         kLayers < 1 || kHeads < 1 || kKvHeads < 1 || kFf < 1 || kEmbd % kHeads != 0 || kHeads % kKvHeads != 0)) {
      std::fprintf(stderr, "bad --shape %s\n", argv[i + 1]);
      return 2;
    }
  }
  const int kKvDim = kEmbd / kHeads * kKvHeads;

  Vocab vocab = makeVocab(dialogue);
  const auto nVocab = static_cast<int64_t>(vocab.tokens.size());

  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "tiny-test-llama");
  gguf_set_val_u32(g, "llama.context_length", kContext);
  gguf_set_val_u32(g, "llama.embedding_length", kEmbd);
  gguf_set_val_u32(g, "llama.block_count", kLayers);
  gguf_set_val_u32(g, "llama.feed_forward_length", kFf);
  gguf_set_val_u32(g, "llama.attention.head_count", kHeads);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", kKvHeads);
  gguf_set_val_u32(g, "llama.rope.dimension_count", kEmbd / kHeads);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  std::vector<const char*> texts;
  for (const std::string& t : vocab.tokens) texts.push_back(t.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
  gguf_set_val_str(g, "tokenizer.chat_template", chatTemplate);

  const size_t floats = static_cast<size_t>(nVocab) * kEmbd * 2 +
                        static_cast<size_t>(kLayers) * (4 * size_t(kEmbd) * kEmbd + 3 * size_t(kEmbd) * kFf + 2 * kEmbd) +
                        kEmbd;
  ggml_init_params ip = {floats * sizeof(float) + 64 * ggml_tensor_overhead() + (1 << 20), nullptr, false};
  Writer w{ggml_init(ip), g, std::mt19937(seed)};

  ggml_tensor* embd = w.add("token_embd.weight", kEmbd, nVocab, 1.0f);
  w.add("output_norm.weight", kEmbd, 0, -1);
  ggml_tensor* out = w.add("output.weight", kEmbd, nVocab, 1.0f);
  for (int64_t t = 0; t < nVocab; ++t)
    if (vocab.types[static_cast<size_t>(t)] != kNormal)
      std::memset(static_cast<float*>(out->data) + t * kEmbd, 0, kEmbd * sizeof(float));
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    w.add(p + "attn_norm.weight", kEmbd, 0, -1);
    w.add(p + "attn_q.weight", kEmbd, kEmbd, 0.1f);
    w.add(p + "attn_k.weight", kEmbd, kKvDim, 0.1f);
    w.add(p + "attn_v.weight", kEmbd, kKvDim, 0.1f);
    ggml_tensor* attnOut = w.add(p + "attn_output.weight", kEmbd, kEmbd, 0.1f);
    w.add(p + "ffn_norm.weight", kEmbd, 0, -1);
    w.add(p + "ffn_gate.weight", kEmbd, kFf, 0.1f);
    w.add(p + "ffn_up.weight", kEmbd, kFf, 0.1f);
    ggml_tensor* ffnDown = w.add(p + "ffn_down.weight", kFf, kEmbd, 0.1f);
    if (dialogue)
      for (ggml_tensor* t : {attnOut, ffnDown}) std::memset(t->data, 0, ggml_nbytes(t));
  }
  if (dialogue) chainDialogue(vocab, embd, out);

  const bool ok = gguf_write_to_file(g, argv[1], false);
  gguf_free(g);
  ggml_free(w.ctx);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
