// CAMPPlus on the tiny S3Gen file: loading and its faults, and the embedding against a
// float64 numpy model of the network.
#include "chatterbox_tts/campplus.h"
#include "npy.h"
#include "t3_fixture.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each test gets its own folder, file and loaded weights. dir is declared before s3gen because the
// path is built from it during member initialisation. A failed ASSERT in SetUp keeps the test body
// from running on weights that were not loaded.
struct CampplusTest : ::testing::Test {
    scratch_dir dir;
    std::string s3gen = dir.file("s3gen.gguf");
    campplus_weights w;
    void SetUp() override {
        ASSERT_TRUE(write_tiny_voice_file("s3gen", s3gen, 11));
        ASSERT_TRUE(campplus_load(s3gen, w));
    }
};

// Values are laid out frame by frame, 80 to a frame, which is the (T, 80) shape saved for the
// reference script. The same array goes to the script and to campplus_embed, so the test does not
// depend on the exact numbers the generator draws.
std::vector<float> random_features(int frames, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(size_t(frames) * 80);
    for (float & x : v) x = d(gen);
    return v;
}

// Run as a script with the folder, the frame count and the segment length. It reads the weights
// from the campplus.*.npy files, turning dots in the names back into slashes, and feat.npy, and
// leaves the embedding in want.npy. Layers of a block are found by counting up until a weight name
// is absent. The context of a frame is the mean over all frames plus the mean of its own segment,
// so 5 frames form segments of 4 and 1. The deviation divides by max(Tn - 1, 1), which gives 0 for
// a single frame instead of 0/0.
const char * kReference = R"PY(
import numpy as np, sys, os
d = sys.argv[1]; T = int(sys.argv[2]); seg = int(sys.argv[3])
W = {f[:-4].replace('.', '/'): np.load(os.path.join(d, f)).astype(np.float64) for f in os.listdir(d) if f.startswith('campplus.')}
relu = lambda x: np.maximum(x, 0)
def bn(p, x):
    s, b = W[p + '/s'], W[p + '/b']
    shape = (-1,) + (1,) * (x.ndim - 1)
    return x * s.reshape(shape) + b.reshape(shape)
def conv2d(name, x, sf, pad):  # x: (C, F, T); stride sf along frequency only
    w = W[name]; O, I, KH, KW = w.shape
    C, F, T = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    Fo = (F + 2 * pad - KH) // sf + 1
    y = np.zeros((O, Fo, T))
    for a in range(KH):
        for b in range(KW):
            patch = xp[:, a:a + sf * (Fo - 1) + 1:sf, b:b + T]
            y += np.einsum('oi,ift->oft', w[:, :, a, b], patch)
    return y
def conv1d(name, x, stride=1, pad=0, dil=1, bias=None):  # x: (C, T)
    w = W[name]; O, I, K = w.shape
    T = x.shape[1]
    xp = np.pad(x, ((0, 0), (pad, pad)))
    To = (T + 2 * pad - dil * (K - 1) - 1) // stride + 1
    y = np.zeros((O, To))
    for k in range(K):
        y += w[:, :, k] @ xp[:, k * dil:k * dil + stride * (To - 1) + 1:stride]
    if bias is not None: y += W[bias][:, None]
    return y
feat = np.load(os.path.join(d, 'feat.npy')).astype(np.float64)
x = feat.T[None]  # (1, 80, T)
h = 'campplus/head/'
x = relu(bn(h + 'bn1', conv2d(h + 'conv1/weight', x, 1, 1)))
for r, stride in (('layer1/0', 2), ('layer1/1', 1), ('layer2/0', 2), ('layer2/1', 1)):
    p = h + r
    y = relu(bn(p + '/bn1', conv2d(p + '/conv1/weight', x, stride, 1)))
    y = bn(p + '/bn2', conv2d(p + '/conv2/weight', y, 1, 1))
    s = bn(p + '/shortcut/1', conv2d(p + '/shortcut/0/weight', x, 2, 0)) if stride == 2 else x
    x = relu(y + s)
x = relu(bn(h + 'bn2', conv2d(h + 'conv2/weight', x, 2, 1)))
x = x.reshape(-1, x.shape[2])
X = 'campplus/xvector/'
x = relu(bn(X + 'tdnn/nonlinear/batchnorm', conv1d(X + 'tdnn/linear/weight', x, 2, 2)))
for b, dil in (('1', 1), ('2', 2), ('3', 2)):
    i = 1
    while X + 'block%s/tdnnd%d/linear1/weight' % (b, i) in W:
        p = X + 'block%s/tdnnd%d/' % (b, i)
        hh = relu(bn(p + 'nonlinear2/batchnorm', conv1d(p + 'linear1/weight', relu(bn(p + 'nonlinear1/batchnorm', x)))))
        y = conv1d(p + 'cam_layer/linear_local/weight', hh, 1, dil, dil)
        Tn = hh.shape[1]
        ctx = np.zeros_like(hh)
        for s0 in range(0, Tn, seg):
            ctx[:, s0:s0 + seg] = hh.mean(1, keepdims=True) + hh[:, s0:s0 + seg].mean(1, keepdims=True)
        m = conv1d(p + 'cam_layer/linear2/weight', relu(conv1d(p + 'cam_layer/linear1/weight', ctx, bias=p + 'cam_layer/linear1/bias')), bias=p + 'cam_layer/linear2/bias')
        x = np.concatenate([x, y / (1 + np.exp(-m))])
        i += 1
    t = X + 'transit%s/' % b
    x = conv1d(t + 'linear/weight', relu(bn(t + 'nonlinear/batchnorm', x)))
x = relu(bn(X + 'out_nonlinear/batchnorm', x))
Tn = x.shape[1]
pooled = np.concatenate([x.mean(1), np.sqrt(((x - x.mean(1, keepdims=True)) ** 2).sum(1) / max(Tn - 1, 1))])
e = bn(X + 'dense/nonlinear/batchnorm', W[X + 'dense/linear/weight'][:, :, 0] @ pooled)
np.save(os.path.join(d, 'want.npy'), e.astype(np.float32))
)PY";

}  // namespace

// The sizes checked here follow from one another through the network, so a wrong layer count or a
// mixed-up weight shows as a channel count that does not fit.
TEST_F(CampplusTest, LoadsTheTinyFamily) {
    EXPECT_EQ(w.embedding_size, 192);
    EXPECT_EQ(w.seg_pool_len, campplus_tiny_seg_pool_len);
    EXPECT_EQ(w.tdnn.out_channels, campplus_tiny_init_channels);
    // The head flattens channels times frequency bands. Three steps of stride 2 take the 80 bands
    // to 40, 20 and 10, so 320 inputs are 32 channels of 10 bands.
    EXPECT_EQ(w.tdnn.in_channels, 320);
    // Every layer appends its output to its input. The last layer of block2 therefore reads what
    // the transition after block1 leaves, (init + 64) / 2 channels, plus the 32 added by block2
    // before it.
    EXPECT_EQ(w.block2.layers.back().linear1.in_channels, (campplus_tiny_init_channels + 64) / 2 + 32);
    // The dense layer reads the mean and the deviation of each channel side by side, hence twice
    // the channel count.
    EXPECT_EQ(w.dense.in_channels, 2 * w.out_bn.scale.size());
    EXPECT_EQ(w.head.layer1[0].stride, 2);
    // A unit of stride 1 adds its input unchanged, so it has no shortcut weights to load.
    EXPECT_TRUE(w.head.layer1[1].shortcut.weight.empty());
}

// T = 1 gives one TDNN frame (deviations 0); 9 and 14 frames give 5 and 7 frames after the
// TDNN, crossing the 4-frame context segments with a shorter last one.
TEST_F(CampplusTest, MatchesTheFloat64Reference) {
    // Without a Python that can import numpy there is nothing to compare with, so the test is
    // skipped rather than failed.
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
    export_tensors_npy(s3gen, dir, "campplus/");
    write_bytes(dir.file("ref.py"), std::vector<uint8_t>(kReference, kReference + std::strlen(kReference)));
    for (int T : {1, 9, 14}) {
        const std::vector<float> feat = random_features(T, uint32_t(T));
        npy_save_f32(dir.file("feat.npy"), {T, 80}, feat.data());
        // A fatal check is needed: the folder is shared by all three lengths, and after a failed
        // run the want.npy of the previous length would still be there to be read.
        ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("ref.py") + " " + dir.path.string() + " " +
                               std::to_string(T) + " " + std::to_string(campplus_tiny_seg_pool_len))
                                  .c_str()),
                  0);
        const npy_array want = npy_load(dir.file("want.npy"));
        std::vector<float> got;
        ASSERT_TRUE(campplus_embed(feat, T, w, nullptr, got));
        ASSERT_EQ(got.size(), 192u);
        ASSERT_EQ(want.shape, std::vector<int64_t>{192});
        const float * wv = reinterpret_cast<const float *>(want.data.data());
        // The tolerance below is absolute, so an embedding of nearly zero values would pass
        // whatever the network did. Requiring a largest value above 1e-2 keeps 1e-4 at no more
        // than a hundredth of it.
        double scale = 0.0;
        for (int i = 0; i < 192; ++i) scale = std::max(scale, double(std::fabs(wv[i])));
        EXPECT_GT(scale, 1e-2);
        for (int i = 0; i < 192; ++i) EXPECT_NEAR(got[size_t(i)], wv[i], 1e-4) << T << " " << i;
        // A second run on the same weights must match bit for bit, which shows that the first one
        // left nothing behind that changes the result.
        std::vector<float> again;
        ASSERT_TRUE(campplus_embed(feat, T, w, nullptr, again));
        EXPECT_EQ(again, got);
    }
}

// Each row damages a copy of the good file in one way and lists the text that must appear on
// standard error. The end of the test turns to bad arguments of campplus_embed.
TEST_F(CampplusTest, RefusesBrokenFilesAndInputs) {
    struct row {
        const char * what;
        t3_file_edit edit;
        std::vector<std::string> messages;  // empty: no message at all
    };
    // Builds an edit that swaps the named tensor for a flat one with one element less and hands
    // back the others untouched. The name is captured by value because the returned function is
    // called long after the argument is gone. The new tensor must take over the old name, or the
    // loader would report it missing instead of too short.
    auto shrink = [](const std::string & name) {
        return [name](ggml_context * c, ggml_tensor * t) {
            if (ggml_get_name(t) != name) return t;
            ggml_tensor * r = ggml_new_tensor_1d(c, GGML_TYPE_F32, ggml_nelements(t) - 1);
            ggml_set_name(r, ggml_get_name(t));
            return r;
        };
    };
    // The three parts of an edit are a change of the keys, the tensors to drop and a replacement
    // for single tensors. Without the embedding size key the load fails silently. With two tensors
    // dropped both must be named, so loading may not stop at the first. The shortened TDNN weight
    // has 25600 - 1 = 25599 elements.
    const std::vector<row> rows = {
        {"no campplus", {[](gguf_context * g) { gguf_remove_key(g, "campplus.embedding_size"); }, {}, {}}, {}},
        {"two missing",
         {{}, {"campplus/head/bn1/s", "campplus/xvector/block3/tdnnd2/cam_layer/linear2/bias"}, {}},
         {"campplus_load: missing tensor campplus/head/bn1/s\n",
          "campplus_load: missing tensor campplus/xvector/block3/tdnnd2/cam_layer/linear2/bias\n"}},
        {"1-D weight", {{}, {}, shrink("campplus/xvector/tdnn/linear/weight")},
         {"campplus_load: campplus/xvector/tdnn/linear/weight size mismatch (have 25599, want 25600)"}},
        {"2-D weight", {{}, {}, shrink("campplus/head/conv2/weight")},
         {"campplus_load: campplus/head/conv2/weight size mismatch\n"}},
        {"short batch norm", {{}, {}, shrink("campplus/xvector/out_nonlinear/batchnorm/b")},
         {"campplus/xvector/out_nonlinear/batchnorm/b size mismatch"}},
    };
    for (const row & r : rows) {
        const std::string path = dir.file("edited.gguf");
        ASSERT_TRUE(rewrite_gguf(s3gen, path, r.edit));
        // Fresh weights for each row, so nothing loaded from an earlier file can hide a fault.
        campplus_weights v;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(campplus_load(path, v)) << r.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (r.messages.empty()) {
            EXPECT_EQ(err, "") << r.what;
        }
        for (const std::string & m : r.messages) EXPECT_NE(err.find(m), std::string::npos) << r.what << ": " << err;
    }
    // The marker value shows at the end that a refused call leaves the caller's output as it was.
    std::vector<float> out = {7.0f};
    ::testing::internal::CaptureStderr();
    // One frame needs 80 values; 79 must be refused with both numbers in the message.
    EXPECT_FALSE(campplus_embed(std::vector<float>(79), 1, w, nullptr, out));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("campplus_embed: fbank has 79 elts, expected 1*80"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    // Here the feature count is right and the weights are empty. Only the refusal is checked; the
    // captured text is dropped.
    EXPECT_FALSE(campplus_embed(std::vector<float>(80), 1, campplus_weights{}, nullptr, out));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::vector<float>{7.0f});
}
