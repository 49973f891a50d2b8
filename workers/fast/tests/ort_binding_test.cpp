// The runtime lookup in a process that has no ONNX Runtime until the test loads one: a
// failed lookup is final, and a runtime loaded privately is found by its name.
#include "ort_binding.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace ovfast;

TEST(OrtBinding, FailureIsFinalAndAPrivatelyLoadedRuntimeIsFound) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "OrtGetApiBase"), nullptr) << "this test links no runtime";
  EXPECT_FALSE(ort_init());
  EXPECT_TRUE(gOrtTried);
  EXPECT_EQ(gOrt, nullptr);

  // Loaded as sherpa-onnx loads it for itself: not among the global symbols.
  void *lib = dlopen(OV_ONNXRUNTIME_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "OrtGetApiBase"), nullptr);
  EXPECT_FALSE(ort_init()) << "a failed lookup is not repeated";

  gOrtTried = false;
  ASSERT_TRUE(ort_init());
  EXPECT_NE(gOrt, nullptr);
  EXPECT_NE(gEnv, nullptr);
  EXPECT_TRUE(ort_ok(nullptr));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ort_ok(gOrt->CreateStatus(ORT_FAIL, "broken model")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovfast: broken model\n");
}
