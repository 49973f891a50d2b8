#pragma once
// CAMPPlus, the context-aware masking x-vector network: the 192-float speaker embedding of
// mean-normalised 80-bin Kaldi filter-bank frames, evaluated in plain loops on the CPU. The
// weights live in the S3Gen file (keys campplus.*, tensors campplus/*); every batch norm
// there is already folded into a scale and a shift.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

struct campplus_conv {
    std::vector<float> weight;  // out x in x kernel, or out x in x height x width
    std::vector<float> bias;    // empty when the layer has none
    int32_t out_channels = 0, in_channels = 0, kernel = 1, kernel_h = 1, kernel_w = 1;
    int32_t stride[2] = {1, 1}, padding[2] = {0, 0}, dilation[2] = {1, 1};  // (height, width); 1-D uses width
    bool is_2d = false;
};

struct campplus_bn {
    std::vector<float> scale, shift;
};

struct campplus_res_block {
    campplus_conv conv1;
    campplus_bn bn1;
    campplus_conv conv2;
    campplus_bn bn2;
    campplus_conv shortcut;  // empty weight: no shortcut
    campplus_bn shortcut_bn;
    int32_t stride = 1;
};

struct campplus_fcm {
    campplus_conv conv1;
    campplus_bn bn1;
    std::vector<campplus_res_block> layer1, layer2;
    campplus_conv conv2;
    campplus_bn bn2;
};

struct campplus_cam_dense_tdnn_layer {
    campplus_bn nonlinear1;
    campplus_conv linear1;
    campplus_bn nonlinear2;
    campplus_conv linear_local, cam_linear1, cam_linear2;
};

struct campplus_cam_block {
    int32_t num_layers = 0, kernel_size = 3, dilation = 1;
    std::vector<campplus_cam_dense_tdnn_layer> layers;
};

struct campplus_transit {
    campplus_bn bn;
    campplus_conv linear;
};

struct campplus_weights {
    int32_t feat_dim = 80;
    int32_t embedding_size = 192;
    int32_t seg_pool_len = 100;
    int32_t sample_rate = 16000;
    campplus_fcm head;
    campplus_conv tdnn;
    campplus_bn tdnn_bn;
    campplus_cam_block block1;
    campplus_transit transit1;
    campplus_cam_block block2;
    campplus_transit transit2;
    campplus_cam_block block3;
    campplus_transit transit3;
    campplus_bn out_bn;
    campplus_conv dense;
    campplus_bn dense_bn;
};

// False without a message when the file has no "campplus.embedding_size"; otherwise every
// tensor is tried, each fault printed, and the result is true only when all were right.
bool campplus_load(const std::string & path, campplus_weights & weights);

// features: frames x feat_dim values, frame by frame. backend is accepted and not used.
bool campplus_embed(const std::vector<float> & features, int frames, const campplus_weights & weights,
                    ggml_backend_t backend, std::vector<float> & embedding);
