// Reading the book job dictionary and assembling one chapter.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <future>
#include <thread>

#include "audio/chapter_pipeline.h"
#include "audio/dsp.h"
#include "audio/studio.h"
#include "audio/time_pitch.h"

namespace ov {

namespace {

// A number of the job, or the fallback for anything else. A value that overflowed to
// infinity on parsing counts as not a number: it would size buffers or poison the mix.
double number(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

float narrow(double v) {
  if (v > double(FLT_MAX)) return INFINITY;
  if (v < -double(FLT_MAX)) return -INFINITY;
  return float(v);
}

bool flag(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list counts only when every element is a dictionary.
const Json* dictionaryList(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it)
    if (!e.is_object()) return nullptr;
  return &*it;
}

const Json* dictionary(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

Studio::Item readItem(const Json& d) {
  Studio::Item item;
  item.path = text(d, "path");
  item.gapMs = number(d, "gapMs", item.gapMs);
  item.rate = narrow(number(d, "rate", item.rate));
  item.pitch = narrow(number(d, "pitch", item.pitch));
  item.gainDB = number(d, "gainDB", item.gainDB);
  item.overlapMs = number(d, "overlapMs", item.overlapMs);
  item.tidy = flag(d, "tidy", item.tidy);
  item.warmth = narrow(number(d, "warmth", item.warmth));
  item.clarity = narrow(number(d, "clarity", item.clarity));
  item.keepGaps = flag(d, "keepGaps", item.keepGaps);
  return item;
}

// Silences come from the page: negative ones are none, non-finite ones take their default,
// and none is allowed to outgrow a minute, so a stray number cannot size a huge buffer.
constexpr double kMaxSilenceMs = 60000;

double silenceMs(double ms, double fallbackMs) {
  return std::clamp(std::isfinite(ms) ? ms : fallbackMs, 0.0, kMaxSilenceMs);
}

size_t silenceSamples(double ms, double fallbackMs) {
  return size_t(silenceMs(ms, fallbackMs) / 1000 * Studio::kRate);
}

// The laid-out samples go down the pipeline in runs of at least this many.
constexpr size_t kSendAtLeast = size_t(1) << 16;

// The speed the marks are scaled by: what the render applies, floored at 0.25.
double markSpeed(float speed) {
  if (!std::isfinite(speed) || speed <= 0) return 1;
  return std::clamp(double(speed), 0.25, 32.0);
}

}  // namespace

std::pair<Studio::Settings, std::vector<Studio::Chapter>> Studio::parse(const Json& job) {
  Settings s;
  std::vector<Chapter> chapters;
  if (!job.is_object()) return {s, chapters};

  s.speed = narrow(number(job, "speed", s.speed));
  if (const Json* tone = dictionary(job, "tone"))
    s.tone = Tone(narrow(number(*tone, "warmth", 0)), narrow(number(*tone, "clarity", 0)),
                  narrow(number(*tone, "room", 0)));
  s.loudness = number(job, "loudness", s.loudness);
  s.ceiling = number(job, "ceiling", s.ceiling);
  if (const Json* music = dictionary(job, "music"); music && !text(*music, "path").empty()) {
    s.musicPath = text(*music, "path");
    s.musicDB = number(*music, "volumeDB", s.musicDB);
    s.duckDB = number(*music, "duckDB", s.duckDB);
    s.fadeIn = number(*music, "fadeIn", s.fadeIn);
    s.fadeOut = number(*music, "fadeOut", s.fadeOut);
  }
  if (const Json* amb = dictionary(job, "ambience"); amb && !text(*amb, "path").empty()) {
    s.ambPath = text(*amb, "path");
    s.ambDB = number(*amb, "volumeDB", s.ambDB);
    s.ambFadeIn = number(*amb, "fadeIn", s.ambFadeIn);
    s.ambFadeOut = number(*amb, "fadeOut", s.ambFadeOut);
  }
  s.headMs = std::max(0.0, number(job, "headMs", s.headMs));
  s.tailMs = std::max(0.0, number(job, "tailMs", s.tailMs));

  if (const Json* list = dictionaryList(job, "chapters")) {
    for (const auto& c : *list) {
      Chapter chapter;
      chapter.title = text(c, "title");
      if (const Json* items = dictionaryList(c, "items"))
        for (const auto& i : *items) chapter.items.push_back(readItem(i));
      chapters.push_back(std::move(chapter));
    }
  }
  return {s, chapters};
}

Studio::Marked Studio::chapterAudioMarked(const Chapter& chapter, const Settings& settings,
                                          const std::optional<Samples>& bed,
                                          const std::function<bool()>& stop,
                                          const std::function<void(size_t, size_t)>& laidOut) {
  const double sr = kRate;
  const std::vector<Item>& items = chapter.items;

  // Takes are read and rendered on their own threads, a few ahead of the assembly, which
  // lays them out in order; each take's processing is its own, so the result is the same.
  const auto prepare = [sr](const Item& item) -> std::optional<Samples> {
    Samples take;
    try {
      take = AudioIO::read(item.path, sr);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (item.tidy) take = DSP::tidy(take, sr, !item.keepGaps);
    if (std::fabs(item.gainDB) > 0.05) DSP::gain(take, item.gainDB);
    const Tone tone(item.warmth, item.clarity, 0);
    if (!(std::fabs(item.rate - 1) <= 0.001f && std::fabs(item.pitch) <= 0.5f && tone.isFlat()))
      take = DSP::render(take, sr, item.rate, item.pitch, tone);
    return take;
  };
  const size_t ahead = std::max(1u, std::thread::hardware_concurrency());
  std::deque<std::future<std::optional<Samples>>> prepared;
  size_t launched = 0;

  // The book-wide steps run on the laid-out samples as soon as no later take can reach back
  // over them, unless the book's speed changes: its time-pitch needs the whole chapter first.
  DSP::RenderSteps render = DSP::renderSteps(sr, settings.speed, 0, settings.tone);
  const bool streaming = !render.timePitch;
  std::optional<Samples> amb;
  if (settings.ambPath) amb = cachedBed(*settings.ambPath, sr);
  ChapterPipeline::Beds beds;
  if (bed && !bed->empty()) {
    beds.music = &*bed;
    beds.musicDB = settings.musicDB, beds.duckDB = settings.duckDB;
    beds.fadeIn = settings.fadeIn, beds.fadeOut = settings.fadeOut;
  }
  if (amb && !amb->empty()) {
    beds.ambience = &*amb;
    beds.ambDB = settings.ambDB, beds.ambDuckDB = -4;
    beds.ambFadeIn = settings.ambFadeIn, beds.ambFadeOut = settings.ambFadeOut;
  }
  std::optional<ChapterPipeline> pipeline;
  const size_t head = silenceSamples(settings.headMs, Settings().headMs);
  const size_t tail = silenceSamples(settings.tailMs, Settings().tailMs);

  // How far back a later take may start: its overlap plus the largest gap it may back over.
  std::vector<size_t> laterGap(items.size() + 1, 0), laterOverlap(items.size() + 1, 0);
  for (size_t k = items.size(); k-- > 0;) {
    laterGap[k] = std::max(laterGap[k + 1], silenceSamples(items[k].gapMs, 0));
    laterOverlap[k] = std::max(laterOverlap[k + 1], items[k].overlapMs > 0 ? silenceSamples(items[k].overlapMs, 0) : 0);
  }

  // The chapter as laid out so far: `work` holds its samples from `base` on; what came before
  // has gone down the pipeline.
  Samples work;
  size_t base = 0;
  std::vector<size_t> starts;
  size_t lastGap = 0;  // the gap after the last take that was read
  const auto total = [&] { return base + work.size(); };
  const auto sendUpTo = [&](size_t end) {
    if (end <= base) return;
    if (!pipeline) pipeline.emplace(sr, render, beds, head, tail);
    pipeline->push(work.data(), end - base);
    work.erase(work.begin(), work.begin() + std::ptrdiff_t(end - base));
    base = end;
  };

  for (size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    if (stop && stop()) return {};
    while (launched < items.size() && prepared.size() < ahead)
      prepared.push_back(std::async(std::launch::async, prepare, std::cref(items[launched++])));
    std::optional<Samples> read = prepared.front().get();
    prepared.pop_front();
    if (read) {
      const Samples& take = *read;
      const size_t gap = silenceSamples(item.gapMs, 0);
      if (item.overlapMs > 0 && total() > 0) {
        const size_t back = lastGap + silenceSamples(item.overlapMs, 0);
        const size_t start = total() > back ? total() - back : 0;
        if (start + take.size() > total()) work.resize(start + take.size() - base, 0.0f);
        float* at = work.data() + (start - base);
        for (size_t i = 0; i < take.size(); ++i) at[i] += take[i];
        starts.push_back(start);
      } else {
        starts.push_back(total());
        work.insert(work.end(), take.begin(), take.end());
      }
      work.resize(work.size() + gap, 0.0f);
      lastGap = gap;
    } else {
      // An unreadable take keeps its mark and adds nothing; a following overlap backs over
      // the gap of the last take that was read.
      starts.push_back(total());
    }
    if (laidOut) laidOut(k + 1, items.size());
    if (streaming) {
      const size_t reach = laterOverlap[k + 1] > 0 ? std::max(lastGap, laterGap[k + 1]) + laterOverlap[k + 1] : 0;
      const size_t settled = total() > reach ? total() - reach : 0;
      if (settled >= base + kSendAtLeast) {
        sendUpTo(settled);
        pipeline->expect(size_t(double(total()) * double(items.size()) / double(k + 1)));
      }
    }
  }
  if (total() == 0) return {};

  Marked result;
  const double speed = markSpeed(settings.speed);
  const double headSeconds = silenceMs(settings.headMs, Settings().headMs) / 1000;
  for (size_t s : starts) result.marks.push_back(double(s) / sr / speed + headSeconds);

  if (streaming) {
    sendUpTo(total());
  } else {
    const double body = std::floor(double(work.size()) / render.rate);
    if (body + double(render.tail) >= 4294967296.0) {
      render = {};  // as the render leaves a sound too long for it
    } else {
      work = timePitch(work, sr, render.rate, render.cents, 0, stop);
      if (stop && stop()) return {};
    }
    pipeline.emplace(sr, render, beds, head, tail);
    pipeline->expect(work.size());
    pipeline->push(work.data(), work.size());
    work = Samples();
  }
  result.samples = pipeline->finish(settings.loudness, settings.ceiling);
  return result;
}

Samples Studio::chapterAudio(const Chapter& chapter, const Settings& settings, const std::optional<Samples>& bed) {
  return chapterAudioMarked(chapter, settings, bed).samples;
}

}  // namespace ov
