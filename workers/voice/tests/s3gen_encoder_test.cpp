/*
 * Checks the path from token ids to the encoder's mel-like output: embed_tokens turns ids into
 * rows of the encoder's width, and run_flow_encoder turns those rows into two frames of 80 values
 * per token. Position encodings and the full output are compared with a separate reference that
 * reads the same model file. Out-of-range tokens and wrong input sizes are tested at the edges.
 */
#include "chatterbox_tts/s3gen_flow_encoder.h"
#include "s3gen_fixture.h"
#include "s3gen_reference.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zov_uri::chatterbox;

namespace {

::testing::Environment * const cleanup = ::testing::AddGlobalTestEnvironment(new s3gen_fixture_cleanup);

TEST(FlowEncoder, PositionEncodingRows) {
    std::vector<float> pe;
    compute_pos_emb(pe, 1, 8);
    // A single token has only relative position 0, where the sines are 0 and the cosines 1,
    // alternating along the row.
    EXPECT_EQ(pe, (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
    // The same vector is passed again, so the call must resize it: 3 tokens give 2 * 3 - 1 = 5
    // rows.
    compute_pos_emb(pe, 3, 512);
    ASSERT_EQ(pe.size(), 5u * 512u);
    // Row r is relative position n - 1 - r; row n - 1 is position 0.
    for (int r = 0; r < 5; ++r) {
        const s3ref::vec want = s3ref::rel_pos(2 - r, 512);
        for (size_t c = 0; c < 512; ++c) ASSERT_NEAR(pe[size_t(r) * 512 + c], want[c], 2e-5) << r << "," << c;
    }
}

TEST(FlowEncoder, TokensBelowZeroAndPastTheTableAreClampedNotDropped) {
    const model_ctx & m = tiny_s3gen_model();
    const int64_t D = flow_encoder_width(m);
    ::testing::internal::CaptureStderr();
    // Each bad id sits next to the id it must be clamped to: -5 before 0, and 6561 before 6560,
    // the last valid one.
    const std::vector<float> x = embed_tokens(m, {-5, 0, 6561, 6560}, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(x.size(), size_t(4 * D));
    EXPECT_EQ(std::vector<float>(x.begin(), x.begin() + D), std::vector<float>(x.begin() + D, x.begin() + 2 * D));
    EXPECT_EQ(std::vector<float>(x.begin() + 2 * D, x.begin() + 3 * D), std::vector<float>(x.begin() + 3 * D, x.end()));
    // The whole of stderr is compared, so the negative token must be clamped without a warning of
    // its own.
    EXPECT_EQ(err, "warning: token 6561 out of range (vocab=6561), clamping\n");
}

TEST(FlowEncoder, MuMatchesTheReferenceWithTwoFramesPerToken) {
    const model_ctx & m = tiny_s3gen_model();
    static const s3ref::weights W(tiny_s3gen_path());
    for (const std::vector<int32_t> & tokens : {std::vector<int32_t>{4299}, std::vector<int32_t>{17, 4299, 6000, 3, 4299}}) {
        SCOPED_TRACE(tokens.size());
        const int T = int(tokens.size());
        const std::vector<float> mu = run_flow_encoder(m, embed_tokens(m, tokens, false), T, false);
        ASSERT_EQ(mu.size(), size_t(2 * T * 80));
        const s3ref::vec want = s3ref::flatten(s3ref::flow_encoder(W, tokens));
        // mu is stored frame by frame. Rebuilding it as a matrix and flattening that puts it in
        // the same order as the reference before the values are compared.
        const s3ref::vec got = s3ref::flatten(s3ref::from_frames(mu, 80));
        double d = 0;
        for (size_t i = 0; i < got.size(); ++i) d = std::max(d, std::fabs(got[i] - want[i]));
        EXPECT_LT(d / s3ref::max_abs(want), 1e-4);
        // A second run must repeat the first bit for bit.
        EXPECT_EQ(mu, run_flow_encoder(m, embed_tokens(m, tokens, false), T, false));
    }
}

TEST(FlowEncoder, NoTokensAndWrongInputSizesAreErrors) {
    const model_ctx & m = tiny_s3gen_model();
    EXPECT_THROW(run_flow_encoder(m, {}, 0, false), std::runtime_error);
    // Two tokens need 2 * flow_encoder_width(m) values, not 5.
    EXPECT_THROW(run_flow_encoder(m, std::vector<float>(5, 0.0f), 2, false), std::runtime_error);
}

}  // namespace
