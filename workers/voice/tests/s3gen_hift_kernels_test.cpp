// The vocoder's own kernels against numpy in float64, on shapes that do not fit the
// register tiles: channel counts that are no multiple of the vector width, odd lengths,
// dilations 1, 3 and 5, strides with pads, and workspace slots that held other data before.
#include "chatterbox_tts/s3gen_hift_kernels.h"
#include "npy.h"
#include "s3gen_fixture.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

using namespace zov_uri::chatterbox;

namespace {

bool have_numpy() {
    // The interpreter is started once per test program and the answer kept; later tests reuse it
    // to decide whether to skip.
    static const bool ok = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
    return ok;
}

// The float64 reference: every line of cases.txt names a case whose inputs lie in
// NAME_*.npy; the result goes to NAME_want.f64 (raw doubles) and its shape to NAME_want.shape.
const char * const kReference = R"PY(
import sys
import numpy as np

d = sys.argv[1]
ld = lambda n: np.load("%s/%s.npy" % (d, n)).astype(np.float64)


def conv(x, w, b, stride, pad, dil):
    ci, L = x.shape
    co, _, K = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad)))
    n = (L + 2 * pad - dil * (K - 1) - 1) // stride + 1
    y = np.zeros((co, n))
    for k in range(K):
        y += w[:, :, k] @ xp[:, k * dil: k * dil + stride * (n - 1) + 1: stride]
    return y + b[:, None]


def conv_t(x, w, b, s, cut):
    ci, L = x.shape
    _, co, K = w.shape
    full = np.zeros((co, (L - 1) * s + K))
    for k in range(K):
        full[:, k: k + s * (L - 1) + 1: s] += w[:, :, k].T @ x
    return full[:, cut: full.shape[1] - cut] + b[:, None]


def snake(x, a):
    return x + np.sin(a[:, None] * x) ** 2 / (a[:, None] + 1e-9)


def post(y, kind, slope, a):
    if kind == "leaky":
        return np.where(y > 0, y, slope * y)
    if kind == "elu":
        return np.where(y > 0, y, np.expm1(np.minimum(y, 0)))
    if kind == "abs":
        return np.abs(y)
    if kind == "snake":
        return snake(y, a)
    return y


for line in open(d + "/cases.txt"):
    f = line.split()
    if not f:
        continue
    name, op = f[0], f[1]
    if op == "conv":
        stride, pad, dil, kind, slope = int(f[2]), int(f[3]), int(f[4]), f[5], float(f[6])
        w = ld(name + "_w")
        y = conv(ld(name + "_x"), w, ld(name + "_b"), stride, pad, dil)
        y = post(y, kind, slope, ld(name + "_a") if kind == "snake" else None)
    elif op == "convt":
        y = conv_t(ld(name + "_x"), ld(name + "_w"), ld(name + "_b"), int(f[2]), int(f[3]))
    elif op == "resblock":
        k, mode, slope = int(f[2]), f[3], float(f[4])
        x = ld(name + "_x")
        r = x
        for n, dil in enumerate((1, 3, 5)):
            t = snake(r, ld("%s_a1_%d" % (name, n)))
            t = conv(t, ld("%s_w1_%d" % (name, n)), ld("%s_b1_%d" % (name, n)), 1, (k - 1) * dil // 2, dil)
            t = snake(t, ld("%s_a2_%d" % (name, n)))
            t = conv(t, ld("%s_w2_%d" % (name, n)), ld("%s_b2_%d" % (name, n)), 1, (k - 1) // 2, 1)
            r = r + t
        out = ld(name + "_out")
        if mode == "set":
            y = r
        elif mode in ("add", "accumulate"):
            y = out + r
        else:
            y = (out + r) * 0.33333334
            y = np.where(y > 0, y, slope * y)
    elif op == "sin":
        x = ld(name + "_x")
        y = np.stack([np.sin(x) ** 2, np.sin(x), np.cos(x)])
    y.astype("<f8").tofile("%s/%s_want.f64" % (d, name))
    open("%s/%s_want.shape" % (d, name), "w").write(" ".join(str(n) for n in y.shape))
)PY";

// Collects the cases of one test and has numpy work them out in one go. The order matters: save
// the inputs and add a line for each case, call run() once, then read the results with want(). The
// folder belongs to this object, so the files are needed only as long as it lives.
struct numpy_cases {
    scratch_dir dir;
    std::ostringstream lines;

    // The name must be the case name plus the suffix that the script loads, such as _x, _w or _b.
    // The values are dense, with the last dimension of shape running fastest.
    void save(const std::string & name, const std::vector<int64_t> & shape, const std::vector<float> & v) {
        npy_save_f32(dir.file(name + ".npy"), shape, v.data());
    }
    void add(const std::string & line) { lines << line << "\n"; }
    // Returns void because ASSERT_EQ can be used only in a void function. The two streams are
    // temporaries, so both files are flushed and closed before Python opens them.
    void run() {
        std::ofstream(dir.file("cases.txt")) << lines.str();
        std::ofstream(dir.file("ref.py")) << kReference;
        ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("ref.py") + " " + dir.path.string()).c_str()), 0);
    }
    // Gives the result as a dense array in row order and replaces shape with its dimensions.
    // Callers use shape to size their output, so the length formula lives in the script and is not
    // repeated in the tests.
    std::vector<double> want(const std::string & name, std::vector<int64_t> & shape) {
        shape.clear();
        std::ifstream dims(dir.file(name + "_want.shape"));
        for (int64_t n; dims >> n;) shape.push_back(n);
        const std::vector<uint8_t> bytes = read_bytes(dir.file(name + "_want.f64"));
        std::vector<double> v(bytes.size() / sizeof(double));
        // The script writes little-endian doubles with no header, so on a little-endian machine
        // the bytes are the values as they stand. Copying them avoids reading doubles through a
        // byte pointer.
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
        return v;
    }
};

// An activation in slot `slot` whose memory held NaNs in a longer, wider shape first, so
// that any read of a margin that was not cleared shows in the result.
hiftk::act fresh_act(hiftk::workspace & ws, int slot, int64_t ch, int64_t len) {
    // The larger request comes first, so the second request for the same slot can be served from
    // memory that is full of NaNs. The fill covers a row's whole stride, starting kMargin before
    // its first frame, and so reaches the margins too.
    const hiftk::act big = ws.get(slot, ch + 3, len + 200);
    for (int64_t c = 0; c < big.channels; ++c)
        std::fill(big.row(c) - hiftk::kMargin, big.row(c) + big.stride - hiftk::kMargin,
                  std::numeric_limits<float>::quiet_NaN());
    return ws.get(slot, ch, len);
}

hiftk::act act_of(hiftk::workspace & ws, int slot, const std::vector<float> & v, int64_t ch, int64_t len) {
    // Rows of an act lie a stride apart and have margins, while v is dense, so the values are
    // copied one channel at a time. The margins are left as the workspace set them up.
    const hiftk::act a = fresh_act(ws, slot, ch, len);
    for (int64_t c = 0; c < ch; ++c) std::copy(v.begin() + c * len, v.begin() + (c + 1) * len, a.row(c));
    return a;
}

// Largest |got - want| over the act's frames, relative to the reference's largest value;
// infinite when a value is not a number.
double worst(const hiftk::act & got, const std::vector<double> & want, int64_t len, int64_t offset = 0) {
    // scale starts at 1, so the error is absolute while the reference stays within ±1 and relative
    // once it goes beyond. This keeps a quiet result from blowing up the ratio.
    double err = 0.0, scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (int64_t c = 0; c < got.channels; ++c)
        for (int64_t t = 0; t < len; ++t) {
            // offset moves only the position in got; want still starts at its frame 0. With offset
            // 1, got frame 1 is compared with want frame 0.
            const double d = std::fabs(double(got.row(c)[offset + t]) - want[size_t(c * len + t)]);
            // The test is written as a negation because a comparison with NaN is false: d > err
            // would pass over a NaN, while !(d <= err) catches it and turns it into infinity. Once
            // err is infinite, no later frame can lower it.
            if (!(d <= err)) err = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
        }
    return err / scale;
}

TEST(HiftKernels, ConvolutionsMatchNumpy) {
    if (!have_numpy()) GTEST_SKIP() << "no numpy";
    struct row {
        const char * name;
        int ci, co;
        int64_t len;
        int k, stride, pad, dil;
        hiftk::post_op::kind_t post;
    };
    // The output length is (len + 2 * pad - dil * (k - 1) - 1) / stride + 1, rounded down. For d3
    // that is 97 + 18 - 18 = 97, so the length is kept. For s15 it is (361 + 14 - 29 - 1) / 15 + 1
    // = 24, and for s2d3 (40 + 4 - 12 - 1) / 2 + 1 = 16, with a remainder. The row "pre" has 3
    // frames under a kernel of 7, so its end frames draw on the padding at both sides.
    const row rows[] = {
        {"d1", 19, 5, 61, 3, 1, 1, 1, hiftk::post_op::none},
        {"d3", 7, 13, 97, 7, 1, 9, 3, hiftk::post_op::snake},
        {"d5", 5, 9, 203, 11, 1, 25, 5, hiftk::post_op::leaky},
        {"pre", 80, 17, 3, 7, 1, 3, 1, hiftk::post_op::elu},
        {"one", 33, 1, 50, 1, 1, 0, 1, hiftk::post_op::abs},
        {"s15", 18, 11, 361, 30, 15, 7, 1, hiftk::post_op::none},
        {"s3", 18, 6, 121, 6, 3, 1, 1, hiftk::post_op::none},
        {"stft", 1, 18, 977, 16, 4, 0, 1, hiftk::post_op::none},
        {"s2d3", 4, 10, 40, 5, 2, 2, 3, hiftk::post_op::snake},
    };
    numpy_cases np;
    uint32_t seed = 100;
    struct made {
        std::vector<float> x, w, b, a, inv;
    };
    std::vector<made> inputs;
    for (const row & r : rows) {
        made m;
        m.x = random_values(size_t(r.ci) * size_t(r.len), ++seed, -2.0f, 2.0f);
        m.w = random_values(size_t(r.co) * size_t(r.ci) * size_t(r.k), ++seed, -0.3f, 0.3f);
        m.b = random_values(size_t(r.co), ++seed);
        // The slopes stay at 0.3 or above because snake divides by them.
        m.a = random_values(size_t(r.co), ++seed, 0.3f, 2.5f);
        // conv1d takes the reciprocals ready-made. The 1e-9 follows the reference formula; at 0.3
        // and above it is too small to change a float, so it makes no difference to these values.
        for (float a : m.a) m.inv.push_back(1.0f / (a + 1e-9f));
        const std::string n = r.name;
        np.save(n + "_x", {r.ci, r.len}, m.x);
        np.save(n + "_w", {r.co, r.ci, r.k}, m.w);
        np.save(n + "_b", {r.co}, m.b);
        // Saved for all rows to keep the loop simple; the script loads it only when the kind is
        // snake.
        np.save(n + "_a", {r.co}, m.a);
        // Indexed by r.post, so the names must stand in the order of the post_op enum values. A
        // new kind has to be added here and in the script's post().
        const char * kinds[] = {"none", "leaky", "elu", "abs", "snake"};
        // The fields are stride, pad, dilation, kind and slope, in the order the script splits
        // them. The slope 0.1 is read only for leaky and must equal the one given to post_op
        // below.
        np.add(n + " conv " + std::to_string(r.stride) + " " + std::to_string(r.pad) + " " + std::to_string(r.dil) +
               " " + kinds[r.post] + " 0.1");
        // inputs runs parallel to rows. Pointers into its vectors are taken only in the second
        // loop, when nothing is added any more.
        inputs.push_back(std::move(m));
    }
    np.run();
    // One workspace serves all rows, so the slots pass from one shape to the next as they go.
    hiftk::workspace ws;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row & r = rows[i];
        SCOPED_TRACE(r.name);
        std::vector<int64_t> shape;
        const std::vector<double> want = np.want(r.name, shape);
        // This pins the channel count and the number of dimensions; the length itself is taken
        // from the reference and sizes the output act below.
        ASSERT_EQ(shape, (std::vector<int64_t>{r.co, shape[1]}));
        const hiftk::act x = act_of(ws, 0, inputs[i].x, r.ci, r.len);
        const hiftk::act y = fresh_act(ws, 1, r.co, shape[1]);
        // The post_op holds bare pointers into inputs[i], which outlives the call. Slopes and
        // reciprocals are passed for all kinds, though only snake has a use for them in the
        // reference.
        const hiftk::post_op p{r.post, 0.1f, inputs[i].a.data(), inputs[i].inv.data()};
        hiftk::conv1d(x, {inputs[i].w.data(), inputs[i].b.data(), r.co, r.ci, r.k}, r.stride, r.pad, r.dil, p, y, 3);
        EXPECT_LT(worst(y, want, shape[1]), 2e-6);
        // The frames after the result stay zero: the next layer reads them as padding.
        for (int64_t c = 0; c < r.co; ++c) ASSERT_EQ(y.row(c)[shape[1]], 0.0f);
    }
}

TEST(HiftKernels, TransposedConvolutionsMatchNumpy) {
    if (!have_numpy()) GTEST_SKIP() << "no numpy";
    struct row {
        const char * name;
        int ci, co;
        int64_t len;
        int k, stride, offset;
    };
    // The generator's three upsamplings (kernels 16, 11, 7 by rates 8, 5, 3, cutting 4, 3, 2),
    // on awkward widths; the last one written one frame in, as the last stage does.
    const row rows[] = {{"u8", 21, 9, 5, 16, 8, 0}, {"u5", 9, 7, 41, 11, 5, 0}, {"u3", 7, 3, 203, 7, 3, 1}};
    numpy_cases np;
    // The trailing underscore keeps the weights apart from the workspace ws used further down.
    std::vector<std::vector<float>> xs, ws_, bs;
    uint32_t seed = 300;
    for (const row & r : rows) {
        xs.push_back(random_values(size_t(r.ci) * size_t(r.len), ++seed));
        ws_.push_back(random_values(size_t(r.ci) * size_t(r.co) * size_t(r.k), ++seed, -0.4f, 0.4f));
        bs.push_back(random_values(size_t(r.co), ++seed));
        np.save(std::string(r.name) + "_x", {r.ci, r.len}, xs.back());
        // A transposed kernel is stored with the input channels first, the other way round from
        // the plain convolution above. The weight struct still takes co before ci.
        np.save(std::string(r.name) + "_w", {r.ci, r.co, r.k}, ws_.back());
        np.save(std::string(r.name) + "_b", {r.co}, bs.back());
        // Half of what the kernel exceeds the stride by is cut from each end. The full length (len
        // - 1) * stride + k then becomes len * stride: for u8, 4 * 8 + 16 = 48 frames, less 4 at
        // each end, leaves 40 = 5 * 8.
        np.add(std::string(r.name) + " convt " + std::to_string(r.stride) + " " + std::to_string((r.k - r.stride) / 2));
    }
    np.run();
    hiftk::workspace ws;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row & r = rows[i];
        SCOPED_TRACE(r.name);
        std::vector<int64_t> shape;
        const std::vector<double> want = np.want(r.name, shape);
        ASSERT_EQ(shape[1], r.len * r.stride);
        const hiftk::act x = act_of(ws, 0, xs[i], r.ci, r.len);
        // The act has room for the offset as well: u3 makes 203 * 3 = 609 frames and needs 610
        // when written from frame 1.
        const hiftk::act y = fresh_act(ws, 1, r.co, shape[1] + r.offset);
        hiftk::conv_transpose1d(x, {ws_[i].data(), bs[i].data(), r.co, r.ci, r.k}, r.stride, (r.k - r.stride) / 2, {},
                                y, r.offset, 3);
        // The comparison starts at the offset, so the frame in front of the result is not looked
        // at.
        EXPECT_LT(worst(y, want, shape[1], r.offset), 2e-6);
    }
    // A result longer than its act is refused, not written past the end.
    const hiftk::act x = act_of(ws, 0, xs[0], rows[0].ci, rows[0].len);
    // This act holds exactly the 5 * 8 = 40 frames of u8. Written from frame 1 the result would
    // need 41, so the call must throw.
    const hiftk::act y = fresh_act(ws, 1, rows[0].co, rows[0].len * rows[0].stride);
    EXPECT_THROW(
        hiftk::conv_transpose1d(x, {ws_[0].data(), bs[0].data(), rows[0].co, rows[0].ci, rows[0].k}, 8, 4, {}, y, 1, 2),
        std::runtime_error);
}

// A block runs three rounds with dilations 1, 3 and 5, each being snake, dilated convolution,
// snake, plain convolution, and adds the round's result to its running signal. The mode then
// decides how that signal meets what the output already holds.
TEST(HiftKernels, ResidualBlocksMatchNumpyInEveryOutputMode) {
    if (!have_numpy()) GTEST_SKIP() << "no numpy";
    struct row {
        const char * name;
        int ch, k;
        int64_t len;
        hiftk::resblock_target::mode_t mode;
        const char * mode_name;
    };
    // The reference computes add and accumulate alike, as out + r, so both must give that sum. set
    // must ignore the old contents, and average scales the sum by a third and applies the leaky
    // slope. In k11avg the widest kernel spans 10 * 5 + 1 = 51 frames, more than the 49 there are,
    // so no frame sees only real input.
    const row rows[] = {{"k3", 5, 3, 77, hiftk::resblock_target::set, "set"},
                        {"k7", 19, 7, 131, hiftk::resblock_target::add, "add"},
                        {"k11", 9, 11, 253, hiftk::resblock_target::accumulate, "accumulate"},
                        {"k11avg", 17, 11, 49, hiftk::resblock_target::average, "average"}};
    numpy_cases np;
    struct made {
        std::vector<float> x, out;
        std::vector<float> a1[3], a2[3], inv1[3], inv2[3], w1[3], b1[3], w2[3], b2[3];
    };
    std::vector<made> inputs(std::size(rows));
    uint32_t seed = 500;
    // Draws new slopes and appends their reciprocals, so inv must be empty on entry. seed is
    // captured by reference and moves on with each call, which keeps the arrays different.
    const auto alphas = [&](std::vector<float> & a, std::vector<float> & inv, int ch) {
        a = random_values(size_t(ch), ++seed, 0.4f, 1.6f);
        for (float v : a) inv.push_back(1.0f / (v + 1e-9f));
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row & r = rows[i];
        made & m = inputs[i];
        const std::string n = r.name;
        const size_t wn = size_t(r.ch) * size_t(r.ch) * size_t(r.k);
        // Limits the weights by the number of terms in a sum, so that six convolutions in a row do
        // not make the signal grow. For k3 there are 5 * 3 = 15 terms and g is 0.8 / sqrt(15),
        // about 0.21.
        const float g = 0.8f / std::sqrt(float(r.ch * r.k));
        m.x = random_values(size_t(r.ch) * size_t(r.len), ++seed, -1.5f, 1.5f);
        // What the output holds before the call. It is random rather than zero, so a set that
        // adds, or an add that overwrites, shows in the result.
        m.out = random_values(size_t(r.ch) * size_t(r.len), ++seed);
        np.save(n + "_x", {r.ch, r.len}, m.x);
        np.save(n + "_out", {r.ch, r.len}, m.out);
        for (int d = 0; d < 3; ++d) {
            const std::string s = "_" + std::to_string(d);
            alphas(m.a1[d], m.inv1[d], r.ch);
            alphas(m.a2[d], m.inv2[d], r.ch);
            m.w1[d] = random_values(wn, ++seed, -g, g);
            m.w2[d] = random_values(wn, ++seed, -g, g);
            m.b1[d] = random_values(size_t(r.ch), ++seed, -0.1f, 0.1f);
            m.b2[d] = random_values(size_t(r.ch), ++seed, -0.1f, 0.1f);
            np.save(n + "_a1" + s, {r.ch}, m.a1[d]);
            np.save(n + "_a2" + s, {r.ch}, m.a2[d]);
            np.save(n + "_w1" + s, {r.ch, r.ch, r.k}, m.w1[d]);
            np.save(n + "_w2" + s, {r.ch, r.ch, r.k}, m.w2[d]);
            np.save(n + "_b1" + s, {r.ch}, m.b1[d]);
            np.save(n + "_b2" + s, {r.ch}, m.b2[d]);
        }
        // The slope 0.01 must match the one in the target below; only the average mode of the
        // reference uses it.
        np.add(n + " resblock " + std::to_string(r.k) + " " + r.mode_name + " 0.01");
    }
    np.run();
    hiftk::workspace ws;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row & r = rows[i];
        const made & m = inputs[i];
        SCOPED_TRACE(r.name);
        hiftk::resblock_weights rw;
        rw.k = r.k;
        // The index d stands for the dilation 1, 3 or 5, in the same order as the script's loop.
        // rw only points into m, so m has to stay alive during the call.
        for (int d = 0; d < 3; ++d) {
            rw.a1[d] = m.a1[d].data();
            rw.inv1[d] = m.inv1[d].data();
            rw.a2[d] = m.a2[d].data();
            rw.inv2[d] = m.inv2[d].data();
            rw.c1[d] = {m.w1[d].data(), m.b1[d].data(), r.ch, r.ch, r.k};
            rw.c2[d] = {m.w2[d].data(), m.b2[d].data(), r.ch, r.ch, r.k};
        }
        std::vector<int64_t> shape;
        const std::vector<double> want = np.want(r.name, shape);
        const hiftk::act x = act_of(ws, 0, m.x, r.ch, r.len);
        const hiftk::act out = act_of(ws, 1, m.out, r.ch, r.len);
        // The average writes over x, as the generator's last block of a stage does.
        const hiftk::resblock_target target{r.mode, out, r.mode == hiftk::resblock_target::average ? x : out, 0.01f};
        // The three scratch acts need slots of their own: sharing one with x or out would destroy
        // data still in use. They start out from NaN-filled memory, so a read of a scratch margin
        // that was not cleared spoils the result.
        hiftk::resblock(x, rw, target, fresh_act(ws, 2, r.ch, r.len), fresh_act(ws, 3, r.ch, r.len),
                        fresh_act(ws, 4, r.ch, r.len), 2);
        // Looks where the mode puts its result: in x for average, in out for the others. The bound
        // is looser than for one convolution because rounding errors pass through six of them.
        EXPECT_LT(worst(target.mode == hiftk::resblock_target::average ? x : out, want, r.len), 1e-5);
    }
}

TEST(HiftKernels, SineFunctionsMatchNumpyOverAWideRange) {
    if (!have_numpy()) GTEST_SKIP() << "no numpy";
    // Quadrant edges, tiny and large arguments, and values between.
    std::vector<float> x = {0.0f,       -0.0f,      1e-20f,     -1e-7f, 0.78539819f,
                            1.5707964f, 3.1415927f, -4.712389f, 100.0f, -2047.5f};
    for (float v : random_values(997, 7, -60.0f, 60.0f)) x.push_back(v);
    // Together with the ten fixed values this makes 1108 arguments, no multiple of 8, so a loop
    // over eight floats at a time is left with a remainder.
    for (float v : random_values(101, 8, -3000.0f, 3000.0f)) x.push_back(v);
    numpy_cases np;
    np.save("s_x", {int64_t(x.size())}, x);
    np.add("s sin");
    np.run();
    std::vector<int64_t> shape;
    // Three rows of n values lie one after another: sin², sin and cos. For argument i they are at
    // i, n + i and 2n + i, so with n = 1108 the first cosine is at 2216.
    const std::vector<double> want = np.want("s", shape);
    const size_t n = x.size();
    std::vector<float> sq(n), s(n), c(n);
    hiftk::sin_squared(x.data(), sq.data(), int64_t(n));
    hiftk::sin_cos(x.data(), s.data(), c.data(), int64_t(n));
    for (size_t i = 0; i < n; ++i) {
        // float32 arguments near 3000 carry an ulp of 2.4e-4 already; the bound is on the
        // reduction and the polynomials, against sin of the same float32 value.
        ASSERT_NEAR(sq[i], want[i], 4e-7) << "sin² " << x[i];
        ASSERT_NEAR(s[i], want[n + i], 4e-7) << "sin " << x[i];
        ASSERT_NEAR(c[i], want[2 * n + i], 4e-7) << "cos " << x[i];
    }
}

}  // namespace
