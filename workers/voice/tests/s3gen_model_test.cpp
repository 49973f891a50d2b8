/*
 * These tests load a tiny S3Gen GGUF file and check the variant settings read from it, the errors
 * for bad files, exact tensor lookup, and the process-wide model cache. Files that differ from the
 * tiny one are written into a scratch directory first and then loaded from there. The cache tests
 * share global state, so each begins by releasing the cache and does not depend on what ran before
 * it.
 */
#include "chatterbox_tts/s3gen_model.h"
#include "s3gen_fixture.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

using namespace zov_uri::chatterbox;

namespace {

::testing::Environment * const cleanup = ::testing::AddGlobalTestEnvironment(new s3gen_fixture_cleanup);

// A copy of the tiny file with its variant keys replaced.
std::string with_keys(const scratch_dir & dir, const std::string & name, const std::function<void(gguf_context *)> & keys) {
    // All three variant keys are removed before the callback runs, so a callback that sets nothing
    // yields a file without them, and one that sets a single key leaves the other two to the
    // loader's defaults.
    const std::string out = dir.file(name);
    t3_file_edit edit;
    edit.keys = [&](gguf_context * g) {
        gguf_remove_key(g, "s3gen.meanflow");
        gguf_remove_key(g, "s3gen.n_timesteps");
        gguf_remove_key(g, "s3gen.cfg_rate");
        keys(g);
    };
    // A failed rewrite is recorded without stopping here, so the path is returned either way.
    EXPECT_TRUE(rewrite_gguf(tiny_s3gen_path(), out, edit));
    return out;
}

TEST(S3genModel, VariantKeysAndTheirDefaults) {
    scratch_dir dir;
    struct row {
        const char * name;
        std::function<void(gguf_context *)> keys;
        bool meanflow;
        int steps;
        float cfg;
        bool warns;
    };
    // The defaults hang together: without s3gen.meanflow the model counts as meanflow with 2 steps
    // and rate 0.0, while an explicit false moves the defaults to 10 steps and 0.7. One present
    // key is enough to silence the warning, as the "cfg only" row shows.
    const row rows[] = {
        {"none", [](gguf_context *) {}, true, 2, 0.0f, true},
        {"standard", [](gguf_context * g) { gguf_set_val_bool(g, "s3gen.meanflow", false); }, false, 10, 0.7f, false},
        {"cfg only", [](gguf_context * g) { gguf_set_val_f32(g, "s3gen.cfg_rate", 0.5f); }, true, 2, 0.5f, false},
        {"all", [](gguf_context * g) {
             gguf_set_val_bool(g, "s3gen.meanflow", false);
             gguf_set_val_u32(g, "s3gen.n_timesteps", 7);
             gguf_set_val_f32(g, "s3gen.cfg_rate", 0.25f);
         }, false, 7, 0.25f, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = with_keys(dir, std::string(r.name) + ".gguf", r.keys);
        ::testing::internal::CaptureStderr();
        const auto m = s3gen_load_model(path, false);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(m->meanflow, r.meanflow);
        EXPECT_EQ(m->n_timesteps, r.steps);
        EXPECT_FLOAT_EQ(m->cfg_rate, r.cfg);
        EXPECT_EQ(err.find("warning: s3gen GGUF lacks variant keys") != std::string::npos, r.warns) << err;
    }
}

TEST(S3genModel, MalformedFilesAreErrorsNotAborts) {
    scratch_dir dir;
    // The key exists but is stored as i32, where the valid row above stores u32; the loader must
    // throw and not end the process.
    const std::string wrong_type =
        with_keys(dir, "wrong.gguf", [](gguf_context * g) { gguf_set_val_i32(g, "s3gen.n_timesteps", 4); });
    EXPECT_THROW(s3gen_load_model(wrong_type, false), std::runtime_error);
    // The magic is right, but only two bytes follow it where GGUF has a four-byte version, so the
    // reader fails in the header.
    write_bytes(dir.file("junk.gguf"), {'G', 'G', 'U', 'F', 1, 2});
    try {
        s3gen_load_model(dir.file("junk.gguf"), false);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "gguf_init_from_file failed: " + dir.file("junk.gguf"));
    }
}

TEST(S3genModel, LookupIsExactAndShapeAndTypeChecked) {
    const model_ctx & m = tiny_s3gen_model();
    EXPECT_NE(find_tensor(m, "hift/conv_pre/bias"), nullptr);
    try {
        find_tensor(m, "HIFT/conv_pre/bias");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "tensor not found: HIFT/conv_pre/bias");
    }
    // The tensor holds 18 values, so asking for 17 must fail even though the name matches.
    EXPECT_THROW(find_tensor_shaped(m, "hift/conv_post/bias", {17}), std::runtime_error);
    EXPECT_NO_THROW(find_tensor_shaped(m, "hift/conv_post/bias", {18}));
    EXPECT_EQ(tensor_f32(m, "hift/m_source/l_linear/weight", 9).size(), 9u);
    EXPECT_THROW(tensor_f32(m, "hift/m_source/l_linear/weight", 10), std::runtime_error);
    EXPECT_THROW(tensor_f32(m, "s3gen/builtin/prompt_token"), std::runtime_error);  // int32, not float
    EXPECT_FALSE(tensor_i32(m, "s3gen/builtin/prompt_token").empty());
}

TEST(S3genCache, HitsReloadsAndKeepsHandedOutModelsAlive) {
    const std::string path = tiny_s3gen_path();
    // Starting empty makes the next get a real load with a measurable time.
    s3gen_model_cache_release();
    const auto a = s3gen_model_cache_get(path, 0, false);
    EXPECT_GT(s3gen_model_cache_last_load_ms(), 0.0);
    ::testing::internal::CaptureStderr();
    // The last argument differs from the first call, yet the same object comes back, so it is not
    // part of the cache key.
    const auto b = s3gen_model_cache_get(path, 0, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(s3gen_model_cache_last_load_ms(), 0.0);
    EXPECT_NE(err.find("tensors (cached"), std::string::npos);

    // Another key replaces the entry; the handle taken before still reads its weights.
    const std::vector<float> before = tensor_f32(*a, "hift/conv_post/bias");
    const auto c = s3gen_model_cache_get(path, 99, false);
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(tensor_f32(*a, "hift/conv_post/bias"), before);
    // Releasing drops the cache's own hold; c must stay readable through its handle.
    s3gen_model_cache_release();
    EXPECT_EQ(tensor_f32(*c, "hift/conv_post/bias"), before);
}

TEST(S3genCache, FailedPreloadReportsOnceAndLeavesTheCacheEmpty) {
    scratch_dir dir;
    s3gen_model_cache_release();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s3gen_preload(dir.file("missing.gguf"), 0), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // ggml's reader logs its own line first.
    const std::string line = "s3gen_preload: gguf_init_from_file failed: " + dir.file("missing.gguf") + "\n";
    // The message has to be the very end of the captured text.
    EXPECT_EQ(err.size() - err.rfind(line), line.size()) << err;
    // Equal first and last positions mean the prefix was printed once.
    EXPECT_EQ(err.find("s3gen_preload"), err.rfind("s3gen_preload"));
    EXPECT_EQ(s3gen_preload(tiny_s3gen_path(), 0), 0);
    EXPECT_GT(s3gen_model_cache_last_load_ms(), 0.0);  // the failure cached nothing
    s3gen_model_cache_release();
}

}  // namespace
