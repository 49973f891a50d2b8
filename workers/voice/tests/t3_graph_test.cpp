/*
 * Checks eval_prompt_mtl and eval_step_mtl against reference_t3, a double-precision rebuild of the
 * network that reads its weights from the GGUF without the loader. A reference holds one row, so
 * tests keep one for the conditional and one for the unconditional logits. They call prompt first
 * and then step once per token, in order, because the key and value lists grow with each call, as
 * the model's own cache does. Further tests cover refused input, the alignment row and long takes
 * in which the step graph changes its cache length. The fixtures share the global ov_hooks and
 * reset it around a test.
 */
#include "t3/t3_alignment.h"
#include "t3/t3_graph.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace zov_uri::chatterbox;

namespace {

using vec = std::vector<double>;

// The multilingual T3 stack written plainly in double precision from the file's weights:
// tokens are fed one at a time against a growing key/value list per layer.
struct reference_t3 {
    // Integer tensors such as the prompt speech tokens are held as doubles too, and are cast back
    // where they serve as ids.
    std::map<std::string, vec> w;
    chatterbox_hparams hp;
    std::vector<std::vector<vec>> keys, values;  // [layer][position] -> K*D
    std::vector<vec> last_query;                  // [layer] -> H*D, rotated, of the last token fed

    reference_t3(const std::string & path, const chatterbox_hparams & h) : w(read_weights_f64(path)), hp(h) {}
    // Must run before the first feed, which indexes these lists by layer. prompt calls it, so one
    // reference can start a new take.
    void reset() {
        keys.assign(size_t(hp.n_layer), {});
        values.assign(size_t(hp.n_layer), {});
        last_query.assign(size_t(hp.n_layer), {});
    }
    // Row r of a table whose rows hold `width` values.
    vec row(const std::string & name, int64_t r, int64_t width) const {
        // Row 2 of a table of width 4 is values 8 to 11. Nothing checks r, so it must lie inside
        // the table.
        const vec & t = w.at(name);
        return vec(t.begin() + r * width, t.begin() + (r + 1) * width);
    }
    // y = W x for a matrix of ggml shape [in, out].
    vec matvec(const std::string & name, const vec & x) const {
        const vec & m = w.at(name);
        // The output size follows from the weight count: 12 weights and an input of 3 give 4
        // outputs, and output r uses the run of 3 weights from r * 3.
        const size_t in = x.size(), out = m.size() / in;
        vec y(out, 0.0);
        for (size_t r = 0; r < out; ++r)
            for (size_t k = 0; k < in; ++k) y[r] += m[r * in + k] * x[k];
        return y;
    }
    static vec add(vec a, const vec & b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    }
    // Scales by the root mean square alone: no mean is taken off and no bias added. norm_eps is
    // added under the root.
    vec rms(const vec & x, const std::string & g) const {
        double s = 0;
        for (double v : x) s += v * v;
        const double k = 1.0 / std::sqrt(s / double(x.size()) + double(hp.norm_eps));
        vec y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * k * w.at(g)[i];
        return y;
    }
    // Unlike rms, this centres the values, divides the variance by the full count and adds a bias.
    // Perceiver queries and context go through the same g and b.
    vec layer_norm(const vec & x) const {
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= double(x.size());
        for (double v : x) var += (v - mean) * (v - mean);
        var /= double(x.size());
        vec y(x.size());
        const vec & g = w.at("chatterbox/perceiver/attn/norm/g");
        const vec & b = w.at("chatterbox/perceiver/attn/norm/b");
        for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
        return y;
    }
    // Softmax-weighted sum over keys, one head of width d.
    static vec attend(const vec & q, const std::vector<vec> & ks, const std::vector<vec> & vs, size_t off, size_t d) {
        // ks and vs hold all heads side by side, so off picks one head's slice, while q is already
        // cut to d values. feed needs no causal mask because its lists end at the current token.
        vec s(ks.size());
        double m = -1e300;
        for (size_t p = 0; p < ks.size(); ++p) {
            double dot = 0;
            for (size_t i = 0; i < d; ++i) dot += q[i] * ks[p][off + i];
            s[p] = dot / std::sqrt(double(d));
            m = std::max(m, s[p]);
        }
        double z = 0;
        for (double & v : s) z += (v = std::exp(v - m));
        vec o(d, 0.0);
        for (size_t p = 0; p < ks.size(); ++p)
            for (size_t i = 0; i < d; ++i) o[i] += s[p] / z * vs[p][off + i];
        return o;
    }
    std::vector<vec> perceiver(const std::vector<vec> & x1, const std::vector<vec> & x2) const {
        const std::string p = "chatterbox/perceiver/attn/";
        const size_t E = size_t(hp.n_embd), heads = size_t(hp.perceiver_num_heads), d = E / heads;
        std::vector<vec> k, v, out;
        // Keys and values come from x2, queries from x1; passing the same list for both makes it
        // self-attention.
        for (const vec & x : x2) {
            const vec b = layer_norm(x);
            k.push_back(add(matvec(p + "to_k/w", b), w.at(p + "to_k/b")));
            v.push_back(add(matvec(p + "to_v/w", b), w.at(p + "to_v/b")));
        }
        for (const vec & x : x1) {
            const vec q = add(matvec(p + "to_q/w", layer_norm(x)), w.at(p + "to_q/b"));
            vec o;
            for (size_t h = 0; h < heads; ++h) {
                const vec oh = attend(vec(q.begin() + long(h * d), q.begin() + long((h + 1) * d)), k, v, h * d, d);
                o.insert(o.end(), oh.begin(), oh.end());
            }
            // The residual adds x as it came in, before layer_norm.
            out.push_back(add(x, add(matvec(p + "proj_out/w", o), w.at(p + "proj_out/b"))));
        }
        return out;
    }
    // Turns value i of a head together with value i + half, not with its neighbour: with D = 8,
    // value 0 pairs with value 4. The vector is changed in place, and heads is H for queries but K
    // for keys.
    void rope(vec & x, size_t heads, int pos) const {
        const size_t D = size_t(hp.head_dim), half = D / 2;
        for (size_t h = 0; h < heads; ++h)
            for (size_t i = 0; i < half; ++i) {
                const double freq = std::pow(double(hp.rope_theta), -double(2 * i) / double(D));
                const double wavelen = 2 * M_PI / freq, orig = hp.rope_original_max_position;
                double scaled = freq;
                // Slow rotations are slowed further by the scaling factor, fast ones kept, and the
                // band between blends the two. Say the original length is 8192 and the low and
                // high factors are 1 and 4: wavelengths over 8192 get the divided frequency, those
                // under 2048 keep theirs, and 4096 gives sm = (2 - 1) / 3 = 1/3. sm runs from 0 to
                // 1 across the band, so the branches meet without a jump.
                if (wavelen > orig / hp.rope_low_freq_factor) {
                    scaled = freq / hp.rope_scaling_factor;
                } else if (wavelen >= orig / hp.rope_high_freq_factor) {
                    const double sm = (orig / wavelen - hp.rope_low_freq_factor) /
                                      (hp.rope_high_freq_factor - hp.rope_low_freq_factor);
                    scaled = sm * freq + (1 - sm) * freq / hp.rope_scaling_factor;
                }
                const double th = pos * scaled;  // pos * freq / (freq / scaled)
                const double a = x[h * D + i], b = x[h * D + i + half];
                x[h * D + i] = a * std::cos(th) - b * std::sin(th);
                x[h * D + i + half] = a * std::sin(th) + b * std::cos(th);
            }
    }
    // One token through every block at position pos; returns its logits.
    vec feed(vec x, int pos) {
        const size_t D = size_t(hp.head_dim), H = size_t(hp.n_head), K = size_t(hp.n_kv_head);
        for (int l = 0; l < hp.n_layer; ++l) {
            const std::string b = "model/h" + std::to_string(l);
            const vec h = rms(x, b + "/ln_attn/g");
            vec q = matvec(b + "/attn/q/w", h), k = matvec(b + "/attn/k/w", h);
            // Query and key are rotated before the key is stored, so cached keys are final and
            // later tokens use them as they are. Key and value are appended before attend because
            // a token also attends to itself.
            rope(q, H, pos);
            rope(k, K, pos);
            // Kept after the rotation because alignment scores it against rotated keys.
            last_query[size_t(l)] = q;
            keys[size_t(l)].push_back(k);
            values[size_t(l)].push_back(matvec(b + "/attn/v/w", h));
            vec o;
            // H / K query heads share one key head: with 16 over 8, heads 14 and 15 both map to
            // key head 7, at offset 7 * D.
            for (size_t hd = 0; hd < H; ++hd) {
                const vec oh = attend(vec(q.begin() + long(hd * D), q.begin() + long((hd + 1) * D)), keys[size_t(l)],
                                      values[size_t(l)], (hd / (H / K)) * D, D);
                o.insert(o.end(), oh.begin(), oh.end());
            }
            x = add(x, matvec(b + "/attn/o/w", o));
            const vec h2 = rms(x, b + "/ln_mlp/g");
            const vec gate = matvec(b + "/mlp/gate/w", h2), up = matvec(b + "/mlp/up/w", h2);
            vec m(gate.size());
            // The gate goes through SiLU, x * sigmoid(x), and then scales up element by element.
            for (size_t i = 0; i < m.size(); ++i) m[i] = gate[i] / (1 + std::exp(-gate[i])) * up[i];
            x = add(x, matvec(b + "/mlp/down/w", m));
        }
        return matvec("chatterbox/speech_head", rms(x, "model/norm/g"));
    }
    vec prompt(const std::vector<int32_t> & text, double exaggeration, bool uncond) {
        reset();
        const int64_t E = hp.n_embd;
        // Columns go in as speaker, perceiver outputs, emotion, text and two start tokens, one
        // sequence position each. The logits returned are those of the last column.
        std::vector<vec> cols;
        cols.push_back(add(matvec("chatterbox/cond_spkr/w", w.at("chatterbox/builtin/speaker_emb")), w.at("chatterbox/cond_spkr/b")));
        std::vector<vec> ctok, q0;
        const vec & toks = w.at("chatterbox/builtin/cond_prompt_speech_tokens");
        for (size_t j = 0; j < toks.size(); ++j)
            ctok.push_back(add(row("chatterbox/speech_emb", int64_t(toks[j]), E), row("chatterbox/speech_pos_emb", int64_t(j), E)));
        for (int j = 0; j < hp.perceiver_query_tokens; ++j) q0.push_back(row("chatterbox/perceiver/pre_attention_query", j, E));
        // The queries first read the speech prompt, then the result attends to itself through the
        // same weights. The two inner calls give equal values.
        for (const vec & c : perceiver(perceiver(q0, ctok), perceiver(q0, ctok))) cols.push_back(c);
        vec emo = w.at("chatterbox/emotion_adv_fc/w");
        for (double & v : emo) v *= exaggeration;
        cols.push_back(emo);
        for (size_t i = 0; i < text.size(); ++i) {
            vec t = row("chatterbox/text_pos_emb", int64_t(i), E);
            // The unconditional row drops the text embedding but keeps its position, so both rows
            // have the same length and one n_past serves both.
            if (!uncond) t = add(t, row("chatterbox/text_emb", text[i], E));
            cols.push_back(t);
        }
        const vec s = add(row("chatterbox/speech_emb", hp.start_speech_token, E), row("chatterbox/speech_pos_emb", 0, E));
        cols.push_back(s);
        // The start token is fed twice, both times with speech position 0, and the rotation alone
        // tells the copies apart. The text therefore ends two columns before n_past.
        cols.push_back(s);
        vec logits;
        for (size_t p = 0; p < cols.size(); ++p) logits = feed(cols[p], int(p));
        return logits;
    }
    // The alignment row of the last token fed: the three heads' attention over the cached
    // positions, averaged, kept at [text_start, text_end).
    vec alignment(int text_start, int text_end) const {
        // Needs last_query and keys from the same latest feed, and a text_end no greater than the
        // number of cached positions, since e has one entry per position.
        const size_t D = size_t(hp.head_dim), group = size_t(hp.n_head / hp.n_kv_head);
        vec row(size_t(text_end - text_start), 0.0);
        for (int i = 0; i < 3; ++i) {
            const size_t l = size_t(detail::OV_ALIGN_LAYER[i]), head = size_t(detail::OV_ALIGN_HEAD[i]);
            const vec & q = last_query[l];
            const std::vector<vec> & ks = keys[l];
            vec e(ks.size());
            double m = -1e300, z = 0;
            for (size_t p = 0; p < ks.size(); ++p) {
                double dot = 0;
                for (size_t j = 0; j < D; ++j) dot += q[head * D + j] * ks[p][(head / group) * D + j];
                // Stores the score and tracks the largest in one expression; the division by z and
                // 3 below makes the sum of three softmaxes their mean.
                m = std::max(m, e[p] = dot / std::sqrt(double(D)));
            }
            for (double & v : e) z += (v = std::exp(v - m));
            for (int j = text_start; j < text_end; ++j) row[size_t(j - text_start)] += e[size_t(j)] / z / 3.0;
        }
        return row;
    }
    // n_past drives the rotation and speech_pos picks the learned embedding row, and the two may
    // differ. Calls must come in order, as each appends one key per layer.
    vec step(int32_t token, int n_past, int speech_pos) {
        const int64_t E = hp.n_embd;
        return feed(add(row("chatterbox/speech_emb", token, E), row("chatterbox/speech_pos_emb", speech_pos, E)), n_past);
    }
};

struct T3Graph : ::testing::Test {
    scratch_dir dir;
    std::string path;
    chatterbox_model model;
    ggml_gallocr_t galloc = nullptr;
    void SetUp() override {
        path = make_tiny_t3(dir);
        ASSERT_TRUE(load_model_gguf(path, model, 0, 0));
        // The allocator is made for the model's backend, so the model loads first and TearDown
        // frees the allocator before it.
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
        detail::ov_hooks = detail::ov_t3_hooks{};
    }
    void TearDown() override {
        if (galloc) ggml_gallocr_free(galloc);
        release_model_resources(model);
        detail::ov_hooks = detail::ov_t3_hooks{};
    }
};

// The tolerance grows with the largest expected logit: at a scale of 3 it is 2e-4 * 4 = 8e-4. A
// failed ASSERT here leaves this helper, not the calling test.
void expect_close(const std::vector<float> & got, const vec & want, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.05) << what << ": logits too small to tell a fault from rounding";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + scale)) << what << " [" << i << "]";
}

TEST_F(T3Graph, PromptAndStepsMatchADoublePrecisionReference) {
    const std::vector<int32_t> text = {3, 40, 41, 17, 0};
    std::vector<float> lc, lu;
    int n_past = 0;
    ASSERT_TRUE(eval_prompt_mtl(model, galloc, 2, text, 0.7f, lc, lu, n_past));
    // 13 here: five text tokens and eight other columns. The first step runs at that position.
    EXPECT_EQ(n_past, int(text.size()) + 4 + 1 + 3);
    ASSERT_EQ(lc.size(), size_t(model.hparams.speech_vocab_size));

    reference_t3 ref(path, model.hparams);
    const vec want_u = ref.prompt(text, 0.7, true);
    reference_t3 ref_c(path, model.hparams);
    const vec want_c = ref_c.prompt(text, 0.7, false);
    expect_close(lc, want_c, "prompt, conditional row");
    expect_close(lu, want_u, "prompt, unconditional row");
    // If both rows were equal, swapped outputs would pass the two checks above.
    EXPECT_NE(lc, lu);

    // Three steps; the speech position follows the offset rule.
    struct row {
        int32_t token;
        int offset;
    };
    int speech_pos_want[3];
    // n_past runs through 13, 14 and 15. Offset -1 is unset and gives speech position 13; offset
    // 12 at n_past 14 gives 2; offset 100 is not below n_past 15, so it counts as 0 and gives 15.
    const row steps[3] = {{5, -1}, {12, n_past - 1}, {7, 100}};
    for (int s = 0; s < 3; ++s) {
        detail::ov_hooks.speech_pos_offset = steps[s].offset;
        const int o = steps[s].offset;
        speech_pos_want[s] = n_past - (o >= 0 && o < n_past ? o : 0);
        ASSERT_TRUE(eval_step_mtl(model, galloc, 2, n_past, steps[s].token, lc, lu));
        expect_close(lc, ref_c.step(steps[s].token, n_past, speech_pos_want[s]), "step, conditional row");
        expect_close(lu, ref.step(steps[s].token, n_past, speech_pos_want[s]), "step, unconditional row");
        ++n_past;
    }
    // Counted from the speech start, the second generated token sits at speech position 2.
    EXPECT_EQ(speech_pos_want[1], 2);
    EXPECT_EQ(speech_pos_want[2], n_past - 1);
}

TEST_F(T3Graph, SameInputsGiveTheSameLogits) {
    const std::vector<int32_t> text = {3, 9, 22, 0};
    // Returns the conditional logits of a prompt and one step. It uses EXPECT because a fatal
    // ASSERT returns void, which a lambda with a result does not allow.
    auto run = [&](int threads) {
        std::vector<float> lc, lu, sc, su;
        int n_past = 0;
        EXPECT_TRUE(eval_prompt_mtl(model, galloc, threads, text, 0.5f, lc, lu, n_past));
        EXPECT_TRUE(eval_step_mtl(model, galloc, threads, n_past, 4, sc, su));
        lc.insert(lc.end(), sc.begin(), sc.end());
        return lc;
    };
    const std::vector<float> a = run(1);
    // At one thread a second run on the same model must match bit for bit, so nothing the first
    // left in the cache may count. Four threads are allowed rounding differences.
    EXPECT_EQ(a, run(1));
    const std::vector<float> b = run(4);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
}

TEST_F(T3Graph, StepsStopAtTheSpeechPositionLimit) {
    std::vector<float> lc, lu;
    int n_past = 0;
    ASSERT_TRUE(eval_prompt_mtl(model, galloc, 1, {3, 0}, 0.5f, lc, lu, n_past));
    const int limit = model.hparams.max_speech_tokens;  // 64 in the tiny file
    ASSERT_EQ(limit, 64);
    ::testing::internal::CaptureStderr();
    // Without an offset the speech position is n_past, so 63 is the last of 64 rows. This take
    // never filled the cache between its prompt and 63, so the test looks at the call's success
    // and not at its logits.
    EXPECT_TRUE(eval_step_mtl(model, galloc, 1, limit - 1, 4, lc, lu));
    // A marker that shows whether the refused call wrote to its output.
    lc.assign(3, 9.0f);
    EXPECT_FALSE(eval_step_mtl(model, galloc, 1, limit, 4, lc, lu));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "eval_step_mtl: n_past=64 exceeds max_speech_tokens=64; stopping generation to avoid out-of-range "
              "speech_pos_emb lookup\n");
    EXPECT_EQ(lc, std::vector<float>(3, 9.0f));
}

TEST_F(T3Graph, AlignmentRowsComeOnlyFromStepsWhileSwitchedOn) {
    const std::vector<int32_t> text = {3, 9, 22, 30, 0};
    std::vector<float> lc, lu;
    int n_past = 0;
    detail::ov_hooks.align = true;
    ASSERT_TRUE(eval_prompt_mtl(model, galloc, 1, text, 0.5f, lc, lu, n_past));
    EXPECT_FALSE(detail::ov_hooks.row_ready);  // the prompt names no queries
    // Leaves out the two start tokens at the end of the prompt and reaches back one position per
    // text token.
    detail::ov_hooks.text_end = n_past - 2;
    detail::ov_hooks.text_start = detail::ov_hooks.text_end - int(text.size());
    ASSERT_TRUE(eval_step_mtl(model, galloc, 1, n_past, 4, lc, lu));
    ASSERT_TRUE(detail::ov_hooks.row_ready);
    ASSERT_EQ(detail::ov_hooks.row.size(), text.size());
    double sum = 0;
    for (float v : detail::ov_hooks.row) {
        EXPECT_GE(v, 0.0f);
        sum += v;
    }
    EXPECT_GT(sum, 0.0);
    EXPECT_LE(sum, 1.0 + 1e-6);
    // The row is the conditional row's attention, not the unconditional one's.
    reference_t3 ref(path, model.hparams);
    ref.prompt(text, 0.5, false);
    // The reference must take the same token at the same position, or its last_query would belong
    // to another step.
    ref.step(4, n_past, n_past);
    const vec want = ref.alignment(detail::ov_hooks.text_start, detail::ov_hooks.text_end);
    reference_t3 ref_u(path, model.hparams);
    ref_u.prompt(text, 0.5, true);
    ref_u.step(4, n_past, n_past);
    const vec other = ref_u.alignment(detail::ov_hooks.text_start, detail::ov_hooks.text_end);
    double apart = 0;
    for (size_t j = 0; j < want.size(); ++j) {
        EXPECT_NEAR(detail::ov_hooks.row[j], want[j], 1e-5) << "text position " << j;
        apart = std::max(apart, std::fabs(want[j] - other[j]));
    }
    // 1e-3 is a hundred times the tolerance above, so the unconditional row's attention could not
    // pass at every position.
    EXPECT_GT(apart, 1e-3) << "the two rows' attention must differ for the check to tell them apart";

    detail::ov_hooks.align = false;
    ASSERT_TRUE(eval_step_mtl(model, galloc, 1, n_past + 1, 6, lc, lu));
    // The flag is still true from the step before: a step with the hook off neither sets nor
    // clears it.
    EXPECT_TRUE(detail::ov_hooks.row_ready) << "untouched while switched off";
}

}  // namespace

namespace {

TEST_F(T3Graph, InputsOutsideTheModelAreRefusedNotCrashed) {
    // lc must still hold this value at the end, which shows that the refused calls wrote no
    // conditional logits.
    std::vector<float> lc = {1.0f}, lu = {1.0f};
    int n_past = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(eval_prompt_mtl(model, galloc, 1, {3, 256}, 0.5f, lc, lu, n_past)) << "text id past the vocabulary";
    EXPECT_FALSE(eval_prompt_mtl(model, galloc, 1, {3, -1}, 0.5f, lc, lu, n_past)) << "negative text id";
    EXPECT_FALSE(eval_prompt_mtl(model, galloc, 1, std::vector<int32_t>(41, 5), 0.5f, lc, lu, n_past))
        << "more text than text positions";
    EXPECT_FALSE(eval_step_mtl(model, galloc, 1, 20, 40, lc, lu)) << "speech id past the vocabulary";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("run_prompt_pass: 2 text tokens do not fit the model"), std::string::npos) << err;
    EXPECT_NE(err.find("run_step_pass: token 40 at n_past=20 is outside the model\n"), std::string::npos) << err;
    EXPECT_EQ(lc, std::vector<float>{1.0f});
}

}  // namespace

namespace {

// A tiny model whose context holds two cache-length buckets of the kept step graph, so
// that a take runs across the boundary between them.
struct T3LongTake : ::testing::Test {
    scratch_dir dir;
    std::string path;
    chatterbox_model model;
    ggml_gallocr_t galloc = nullptr;
    void SetUp() override {
        t3_tiny_sizes z = t3_tiny();
        // The extra 44 positions give cache lengths of one bucket and then the whole context.
        // speech_pos grows along because speech positions follow n_past here and could run out
        // before the cache.
        z.n_ctx = z.speech_pos = detail::step_kv_bucket + 44;
        path = dir.file("t3_long.gguf");
        ASSERT_TRUE(write_sized_t3_file(z, path, 3));
        ASSERT_TRUE(load_model_gguf(path, model, 0, 0));
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.backend));
        detail::ov_hooks = detail::ov_t3_hooks{};
    }
    void TearDown() override {
        if (galloc) ggml_gallocr_free(galloc);
        release_model_resources(model);
        detail::ov_hooks = detail::ov_t3_hooks{};
    }
};

// Depends on the step number alone, so takes and references get the same tokens without sharing a
// list. With a vocabulary of 40, steps 0, 1 and 5 give 3, 10 and 0; the last two ids are never
// picked.
int32_t take_token(int i, const chatterbox_hparams & hp) { return int32_t((7 * i + 3) % (hp.speech_vocab_size - 2)); }

// Both rows' logits of every step of a take; with `fresh` every step builds its graph anew.
std::vector<std::vector<float>> run_take(const chatterbox_model & m, ggml_gallocr_t galloc,
                                         const std::vector<int32_t> & text, int last_n_past, bool fresh) {
    std::vector<std::vector<float>> out;
    std::vector<float> lc, lu;
    int n_past = 0;
    EXPECT_TRUE(eval_prompt_mtl(m, galloc, 1, text, 0.5f, lc, lu, n_past));
    // out[s] belongs to the step at prompt length + s, and last_n_past itself is included. The
    // prompt's own logits are not stored.
    for (int i = 0; n_past <= last_n_past; ++i, ++n_past) {
        // Dropping the graph must leave the cached keys in place, or the fresh take could not give
        // the same logits.
        if (fresh) detail::drop_step_graph(m);
        if (!eval_step_mtl(m, galloc, 1, n_past, take_token(i, m.hparams), lc, lu)) {
            ADD_FAILURE() << "step at n_past " << n_past;
            break;
        }
        // Conditional logits come first, then the unconditional ones; the reader splits them at
        // speech_vocab_size.
        lc.insert(lc.end(), lu.begin(), lu.end());
        out.push_back(lc);
    }
    return out;
}

TEST_F(T3LongTake, StepsAcrossABucketBoundaryMatchFreshGraphsAndTheReference) {
    const auto & hp = model.hparams;
    const std::vector<int32_t> text = {3, 40, 41, 0};
    const int last = hp.n_ctx - 2;
    // Pins where the length changes: a step at step_kv_bucket - 1 still fits, as positions 0 to
    // n_past fill one bucket exactly, and the next one needs more, capped at n_ctx.
    ASSERT_EQ(detail::step_kv_length(hp, detail::step_kv_bucket - 1), detail::step_kv_bucket);
    ASSERT_EQ(detail::step_kv_length(hp, detail::step_kv_bucket), hp.n_ctx);

    const auto kept = run_take(model, galloc, text, last, false);
    const auto fresh = run_take(model, galloc, text, last, true);
    ASSERT_EQ(kept.size(), fresh.size());
    // Compared exactly, not within a tolerance: both takes run one thread over the same weights,
    // so reusing a graph must not change a bit.
    for (size_t s = 0; s < kept.size(); ++s) ASSERT_EQ(kept[s], fresh[s]) << "step " << s;

    reference_t3 ref_c(path, hp), ref_u(path, hp);
    ref_c.prompt(text, 0.5, false);
    const int L = prompt_length_mtl(hp, int(text.size()));
    ref_u.prompt(text, 0.5, true);
    const size_t vocab = size_t(hp.speech_vocab_size);
    // Steps go in order from L because the references append a key per call. n_past also serves as
    // the speech position, since no offset is set.
    for (size_t s = 0; s < kept.size(); ++s) {
        const int n_past = L + int(s);
        const int32_t tok = take_token(int(s), hp);
        const std::vector<float> c(kept[s].begin(), kept[s].begin() + long(vocab)),
            u(kept[s].begin() + long(vocab), kept[s].end());
        const std::string at = "n_past " + std::to_string(n_past);
        expect_close(c, ref_c.step(tok, n_past, n_past), (at + ", conditional row").c_str());
        expect_close(u, ref_u.step(tok, n_past, n_past), (at + ", unconditional row").c_str());
    }
}

// The kept graph follows the alignment hook: switched on in the middle of a take, past the
// boundary, the next step publishes the conditional row's attention over the text.
TEST_F(T3LongTake, SwitchingTheAlignmentHookOnMidTakeGivesItsRow) {
    const auto & hp = model.hparams;
    const std::vector<int32_t> text = {3, 9, 22, 30, 0};
    std::vector<float> lc, lu;
    int n_past = 0;
    ASSERT_TRUE(eval_prompt_mtl(model, galloc, 1, text, 0.5f, lc, lu, n_past));
    reference_t3 ref(path, hp);
    ref.prompt(text, 0.5, false);
    detail::ov_hooks.text_end = n_past - 2;
    detail::ov_hooks.text_start = detail::ov_hooks.text_end - int(text.size());
    // The step at step_kv_bucket crosses the boundary with the hook off; the steps at + 1 and + 2
    // have it on. The cache length no longer changes between them, so the hook alone must bring
    // the queries into the graph.
    for (int i = 0; n_past <= detail::step_kv_bucket + 2; ++i, ++n_past) {
        const bool on = n_past > detail::step_kv_bucket;
        detail::ov_hooks.align = on;
        // Cleared by hand, since a step with the hook off would leave an old true in place.
        detail::ov_hooks.row_ready = false;
        ASSERT_TRUE(eval_step_mtl(model, galloc, 1, n_past, take_token(i, hp), lc, lu));
        // Runs while the hook is off too, so that the reference's key list has no gaps when its
        // attention is needed.
        ref.step(take_token(i, hp), n_past, n_past);
        ASSERT_EQ(detail::ov_hooks.row_ready, on) << "n_past " << n_past;
        if (!on) continue;
        const vec want = ref.alignment(detail::ov_hooks.text_start, detail::ov_hooks.text_end);
        ASSERT_EQ(detail::ov_hooks.row.size(), want.size());
        for (size_t j = 0; j < want.size(); ++j)
            EXPECT_NEAR(detail::ov_hooks.row[j], want[j], 1e-5) << "n_past " << n_past;
    }
}

// A take that starts after a long one (its graph in the second bucket, the hook on, the
// cache full of its keys) gives exactly what the same take gives on a model that ran
// nothing before.
TEST_F(T3LongTake, ASecondTakeReusesNothingOfTheFirst) {
    const auto & hp = model.hparams;
    detail::ov_hooks.align = true;
    detail::ov_hooks.text_start = 5;
    detail::ov_hooks.text_end = 9;
    run_take(model, galloc, {3, 40, 41, 17, 0}, hp.n_ctx - 2, false);
    // With the hooks back at their start values, what could still carry over is the model's own
    // state: its kept graph and its key cache.
    detail::ov_hooks = detail::ov_t3_hooks{};
    const std::vector<int32_t> second = {3, 12, 0};
    const auto after = run_take(model, galloc, second, 40, false);

    chatterbox_model other;
    // Loading the same file again gives equal weights with a separate cache and no kept graph, so
    // exact equality below shows that the first take left no trace.
    ASSERT_TRUE(load_model_gguf(path, other, 0, 0));
    ggml_gallocr_t other_alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(other.backend));
    const auto alone = run_take(other, other_alloc, second, 40, false);
    ggml_gallocr_free(other_alloc);
    release_model_resources(other);
    ASSERT_EQ(after.size(), alone.size());
    for (size_t s = 0; s < after.size(); ++s) EXPECT_EQ(after[s], alone[s]) << "step " << s;
}

}  // namespace
