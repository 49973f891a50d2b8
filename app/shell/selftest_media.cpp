/*
 * Reads the self test's results back through general libraries: libavformat for videos, libxml2
 * for XML and libcurl for a download. The two file probes answer on the calling thread and return
 * a plain result on failure. A Download runs on a detached thread that shares its state with the
 * object, so the object may go first; the caller polls done and then takes the body once.
 */
#include "selftest_media.h"

#include <curl/curl.h>
#include <libxml/parser.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <thread>

namespace ov::shell::selftest {

VideoFacts probeVideo(const std::filesystem::path& file) {
  VideoFacts facts;
  AVFormatContext* ctx = nullptr;
  // On failure avformat_open_input frees the context itself, so nothing is left to close here.
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) != 0) return facts;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    // Durations count in microseconds (AV_TIME_BASE is 1000000), so 2500000 is 2.5 s; an unknown
    // one is negative and is left out.
    if (ctx->duration > 0) facts.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVCodecParameters* p = ctx->streams[i]->codecpar;
      // Cover art is stored as a video stream too; the attached-picture flag keeps it from passing
      // for moving pictures.
      if (p->codec_type == AVMEDIA_TYPE_VIDEO && !facts.hasVideo &&
          !(ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        facts.hasVideo = true;
        facts.width = p->width;
        facts.height = p->height;
      } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
        ++facts.audioTracks;
      }
    }
  }
  avformat_close_input(&ctx);
  return facts;
}

bool xmlWellFormed(const std::filesystem::path& file) {
  xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

namespace {
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl ends the transfer with an error when this differs from the size it passed in.
  return size * count;
}
}  // namespace

Download::Download(const std::string& url) : state_(std::make_shared<State>()) {
  std::thread([state = state_, url] {
    std::optional<std::string> body;
    if (CURL* curl = curl_easy_init()) {
      std::string bytes;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
      long status = 0;
      if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) body = std::move(bytes);
      }
      curl_easy_cleanup(curl);
    }
    std::lock_guard guard(state->lock);
    state->body = std::move(body);
    // Set last, so that once done gives true the body is in place.
    state->finished = true;
  }).detach();
}

bool Download::done() const { return state_->finished; }

std::optional<std::string> Download::take() {
  std::lock_guard guard(state_->lock);
  return std::move(state_->body);
}

}  // namespace ov::shell::selftest
