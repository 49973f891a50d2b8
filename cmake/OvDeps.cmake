# Dependencies: Debian's packages through pkg-config, the native libraries that
# tools/install-deps built into its cache prefix.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(NOT OV_DEPS_PREFIX)
  set(_link "$ENV{HOME}/.cache/orvane-studio-deps/current")
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_link "$ENV{XDG_CACHE_HOME}/orvane-studio-deps/current")
  endif()
  if(EXISTS ${_link})
    file(REAL_PATH ${_link} _real)
    set(OV_DEPS_PREFIX ${_real} CACHE PATH "" FORCE)
  else()
    message(FATAL_ERROR "OV_DEPS_PREFIX is not set: run tools/install-deps first")
  endif()
endif()
list(PREPEND CMAKE_PREFIX_PATH ${OV_DEPS_PREFIX})

# pkg-config modules, each as PkgConfig::NAME
foreach(mod IN ITEMS
    glib-2.0 gio-2.0 gio-unix-2.0 gtk+-3.0 webkit2gtk-4.1
    libavformat libavcodec libavutil libswresample libswscale
    soxr sndfile rubberband libebur128 lame
    poppler-glib tesseract libqrencode libzip libcurl openssl pugixml libxml-2.0
    icu-uc icu-i18n cairo pangocairo libjpeg gstreamer-1.0 gstreamer-app-1.0)
  string(MAKE_C_IDENTIFIER ${mod} _id)
  pkg_check_modules(${_id} QUIET IMPORTED_TARGET GLOBAL ${mod})
  if(TARGET PkgConfig::${_id})
    add_library(ov::${mod} ALIAS PkgConfig::${_id})
  else()
    message(STATUS "pkg-config module ${mod} not found")
  endif()
endforeach()

find_package(nlohmann_json 3 REQUIRED)

# ggml, llama.cpp and whisper.cpp (one ggml shared by all three)
find_package(ggml CONFIG REQUIRED PATHS ${OV_DEPS_PREFIX} NO_DEFAULT_PATH)
find_package(llama CONFIG REQUIRED PATHS ${OV_DEPS_PREFIX} NO_DEFAULT_PATH)
find_package(whisper CONFIG REQUIRED PATHS ${OV_DEPS_PREFIX} NO_DEFAULT_PATH)

# sherpa-onnx's C library with the ONNX Runtime it was built against, kept side by side.
set(OV_SHERPA_DIR ${OV_DEPS_PREFIX}/lib/sherpa)
add_library(ov::sherpa_onnx SHARED IMPORTED GLOBAL)
set_target_properties(ov::sherpa_onnx PROPERTIES IMPORTED_LOCATION ${OV_SHERPA_DIR}/libsherpa-onnx-c-api.so
  IMPORTED_NO_SONAME ON)
set(OV_ONNXRUNTIME_LIB ${OV_SHERPA_DIR}/libonnxruntime.so)

# ONNX Runtime's C API headers; the library itself is found at run time.
add_library(ov::onnxruntime_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(ov::onnxruntime_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OV_DEPS_PREFIX}/include/onnxruntime)

add_library(ov::dr_wav INTERFACE IMPORTED GLOBAL)
set_target_properties(ov::dr_wav PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OV_DEPS_PREFIX}/include/dr_wav)

set(OV_LLAMA_VOCAB_DIR ${OV_DEPS_PREFIX}/share/llama-vocab)
set(OV_SILERO_VAD_MODEL ${OV_DEPS_PREFIX}/share/models/silero_vad_v5.onnx)

# The private library folder of the stage holds every prebuilt shared library a program
# of ours loads.
file(GLOB _ggml_family ${OV_DEPS_PREFIX}/lib/libggml*.so* ${OV_DEPS_PREFIX}/lib/libllama.so*
  ${OV_DEPS_PREFIX}/lib/libwhisper.so*)
ov_stage_shared_libs(${_ggml_family} ${OV_SHERPA_DIR}/libsherpa-onnx-c-api.so ${OV_ONNXRUNTIME_LIB})
