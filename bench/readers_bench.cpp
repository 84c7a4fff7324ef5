/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Cost of reading receiver and sender settings, against jansson parsing
 * the same text. Every reading gets a fresh copy of the document, as a
 * service does after loading its file, while the defaults database stays
 * loaded (its profile entries are extended by the first reading). The
 * per_source counter is the time per source (receiver) or per sink
 * (sender). The settings checker's cost is set against the service's own
 * loading and validating of the same text. */
#include "tamberlo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "check.h"

namespace {

/* Profiles inherit through two levels of shared fragments. */
constexpr char kDefaults[] = R"({
  "shared": {
    "caps": {"audio-caps": "audio/x-raw,format=S24BE,rate=48000,channels=2",
             "rtp-caps": {"type": "application/x-rtp", "media": "audio", "payload": 96,
                          "encoding-name": "L24", "clock-rate": 48000, "channels": 2}},
    "lan": {"extends": "caps", "sync-audio": true, "jitterbuffer-latency": 40,
            "pipeline-latency": 60000000, "rtp-packet-size": 1152,
            "alsasrc-period-time": 10000, "alsasrc-buffer-time": 40000},
    "studio": {"extends": "caps", "sync-audio": true, "jitterbuffer-latency": 5,
               "pipeline-latency": 8000000, "rtp-packet-size": 288,
               "alsasrc-period-time": 1000, "alsasrc-buffer-time": 4000},
    "wan": {"extends": "lan", "jitterbuffer-latency": 200, "pipeline-latency": 250000000}
  },
  "services": {
    "netsend": {
      "profiles": {"normal": {"extends": "lan"}, "ultra-low": {"extends": "studio"},
                   "robust": {"extends": "wan"}},
      "defaults": {"Source": {"Type": "alsa", "AlsaDevice": "default"},
                   "Clock": {"Type": "system"}, "Enabled": true, "PayloadType": 96,
                   "Profile": "normal"}
    },
    "netrecv": {
      "profiles": {"normal": {"extends": "lan"}, "ultra-low": {"extends": "studio"},
                   "robust": {"extends": "wan"}},
      "defaults": {"Volume": 0.0, "Mute": false, "Enabled": true, "ClockId": "",
                   "Profile": "normal", "ValidateSrcId": true, "ExpectRTCP": true,
                   "SendRTCP": true, "DoTimeSync": false}
    },
    "netclock": {"defaults": {"Type": "system", "Port": 5010}}
  }
})";

// 60 hex digits, so 30 bytes; the longer key below has 92 digits, so 46 bytes.
constexpr char kKey60[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
constexpr char kKey92[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
                          "2122232425262728292a2b2c2d";
// Each name must exist under "profiles" of the service in kDefaults, or the generated documents
// would name an unknown profile.
constexpr const char *kProfiles[] = {"normal", "ultra-low", "robust"};

/* Loads kDefaults from a private file for the whole run. */
class Defaults {
public:
  // The order matters: the file is written and closed, then the variable is set, and only then is
  // the database loaded. Any failure aborts, as no benchmark can run without the defaults.
  Defaults() {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/tamberlo-bench-XXXXXX";
    if (!mkdtemp(pattern))
      std::abort();
    dir_ = pattern;
    path_ = dir_ + "/defaults.json";
    FILE *out = std::fopen(path_.c_str(), "w");
    if (!out)
      std::abort();
    std::fputs(kDefaults, out);
    std::fclose(out);
    setenv("TAMBERLO_DEFAULTS_FILE", path_.c_str(), 1);
    // A non-null result is the error message.
    if (gchar *message = libtamberlo_json_init(nullptr, nullptr)) {
      std::fprintf(stderr, "%s\n", message);
      std::abort();
    }
  }
  // The file goes before its directory, since rmdir removes only an empty one.
  ~Defaults() {
    libtamberlo_json_destroy();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

private:
  std::string dir_, path_;
};

std::string receiver_document(int sources) {
  std::string sources_text;
  for (int i = 0; i < sources; ++i) {
    const std::string name = "source-" + std::to_string(i);
    if (i > 0)
      sources_text += ",\n";
    sources_text +=
        "\"" + name + "\": {\"Port\": " + std::to_string(5000 + i % 60000) +
        ", \"Multicast\": \"239.1." + std::to_string(i / 250 % 250) + "." +
        std::to_string(i % 250 + 1) + "\", \"MulticastIface\": \"eth0\"" + ", \"ClockId\": \"" +
        (i % 2 ? "studio" : "") + "\"" + ", \"Volume\": -3.5, \"Profile\": \"" + kProfiles[i % 3] +
        "\"" + (i % 4 == 0 ? std::string(", \"SRTP\": {\"SRTPKey\": \"") + kKey60 + "\"}" : "") +
        "}";
  }
  /* Every source listed, in reverse order. */
  std::string prio_text;
  // The highest index comes first and so takes no comma: three sources give "source-2",
  // "source-1", "source-0".
  for (int i = sources - 1; i >= 0; --i)
    prio_text += (i == sources - 1 ? "" : ", ") + ("\"source-" + std::to_string(i) + "\"");
  return "{\"Sink\": {\"AlsaDevice\": \"hw:0,0\"},\n"
         "\"Clock\": {\"Type\": \"ptp\", \"Domain\": 0},\n"
         "\"Clocks\": {\"studio\": {\"Type\": \"gstnet\", \"Address\": \"192.0.2.1\", \"QoS\": 46},"
         " \"internet\": {\"Type\": \"ntp\", \"Address\": \"192.0.2.2\", \"Port\": 123}},\n"
         "\"Sources\": {" +
         sources_text + "},\n\"Prio\": [" + prio_text + "]}";
}

std::string sender_document(int sinks) {
  std::string sinks_text;
  for (int i = 0; i < sinks; ++i)
    sinks_text += std::string(i ? ", " : "") + "{\"Address\": \"192.0.2." +
                  std::to_string(i % 250 + 1) + "\", \"Port\": " + std::to_string(5004 + 2 * i) +
                  "}";
  return "{\"Source\": {\"Type\": \"alsa\", \"AlsaDevice\": \"hw:0,0\"},\n"
         "\"Sinks\": [" +
         sinks_text +
         "],\n"
         "\"Clock\": {\"Type\": \"gstnet\", \"Address\": \"192.0.2.1\", \"QoS\": 46},\n"
         "\"Enabled\": true, \"QoS\": 46, \"PayloadType\": 96,\n"
         "\"SRTP\": {\"SRTPKey\": \"" +
         kKey92 + "\"}, \"Profile\": \"normal\", \"ProfileDetailed\": {\"rtp-packet-size\": 576}}";
}

/* Documents are copied and released in batches with the clock stopped,
 * so that stopping it costs little against the work timed. */
size_t batch_for(int items) { return static_cast<size_t>(std::max(1, 256 / items)); }

// Drops one reference to each value. clear() keeps the vector's capacity, so the next batch is
// stored without a new allocation.
void release_all(std::vector<json_t *> &values) {
  for (json_t *value : values)
    json_decref(value);
  values.clear();
}

// Call this after the timing loop, when the iteration count is final. The inverted rate is time /
// (items * iterations): 1000 iterations over 16 sources in 8 ms give 500 ns per source.
void report(benchmark::State &state, const std::string &text, int items) {
  state.counters["per_source"] = benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Times validate alone; it returns NULL for accepted settings or an error object that the caller
// must release. The master document is never handed to it, only deep copies, so whatever a reading
// writes into its settings cannot reach the next one.
void time_validator(benchmark::State &state, const std::string &text, int items,
                    json_t *(*validate)(json_t *)) {
  json_t *master = json_loads(text.c_str(), 0, nullptr);
  if (!master) {
    state.SkipWithError("generated document does not parse");
    return;
  }
  /* The first reading extends the database's profile entries: a running
   * service is past that. */
  json_t *first = json_deep_copy(master);
  json_t *error = validate(first);
  json_decref(first);
  if (error) {
    // The message belongs to the error object, so it is passed on before that object is released.
    state.SkipWithError(json_string_value(json_object_get(error, "error")));
    json_decref(error);
    json_decref(master);
    return;
  }
  // 256 copies for one item, 16 for 16 items and a single copy from 256 items up, which keeps
  // memory bounded for large documents.
  const size_t batch = batch_for(items);
  std::vector<json_t *> fresh, used;
  fresh.reserve(batch);
  // Room for each settings object and a possible error object, so that push_back does not
  // reallocate inside the timed part.
  used.reserve(2 * batch);
  for (auto _ : state) {
    // Also true on the first iteration, so the first batch is copied with the clock stopped too.
    if (fresh.empty()) {
      state.PauseTiming();
      release_all(used);
      for (size_t i = 0; i < batch; ++i)
        fresh.push_back(json_deep_copy(master));
      state.ResumeTiming();
    }
    json_t *settings = fresh.back();
    fresh.pop_back();
    json_t *result = validate(settings);
    benchmark::DoNotOptimize(result);
    // Kept for the next pause instead of being released here, where freeing it would be timed.
    used.push_back(settings);
    if (result)
      used.push_back(result);
  }
  // The loop can end in the middle of a batch, leaving copies that were never validated.
  release_all(fresh);
  release_all(used);
  json_decref(master);
  report(state, text, items);
}

// Parsing needs no prepared input, so only the release of finished documents is moved out of the
// timing, once a batch is full.
void time_parse(benchmark::State &state, const std::string &text, int items) {
  const size_t batch = batch_for(items);
  std::vector<json_t *> parsed;
  parsed.reserve(batch);
  for (auto _ : state) {
    if (parsed.size() == batch) {
      state.PauseTiming();
      release_all(parsed);
      state.ResumeTiming();
    }
    json_t *document = json_loads(text.c_str(), 0, nullptr);
    benchmark::DoNotOptimize(document);
    parsed.push_back(document);
  }
  release_all(parsed);
  report(state, text, items);
}

// The document is generated before the timing loop starts; the benchmark's argument is the number
// of sources.
void BM_validate_netrecv_conf(benchmark::State &state) {
  const int sources = static_cast<int>(state.range(0));
  time_validator(state, receiver_document(sources), sources, validate_netrecv_conf);
}

void BM_json_loads_netrecv(benchmark::State &state) {
  const int sources = static_cast<int>(state.range(0));
  time_parse(state, receiver_document(sources), sources);
}

void BM_validate_netsend_conf(benchmark::State &state) {
  const int sinks = static_cast<int>(state.range(0));
  time_validator(state, sender_document(sinks), sinks, validate_netsend_conf);
}

void BM_json_loads_netsend(benchmark::State &state) {
  const int sinks = static_cast<int>(state.range(0));
  time_parse(state, sender_document(sinks), sinks);
}

/* What a service does with a rewritten file: load the text, validate it. */
void BM_load_validate_netrecv(benchmark::State &state) {
  const int sources = static_cast<int>(state.range(0));
  const std::string text = receiver_document(sources);
  for (auto _ : state) {
    json_t *settings = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
    json_t *result = validate_netrecv_conf(settings);
    benchmark::DoNotOptimize(result);
    // Both releases are inside the timed part here, unlike in time_validator. The result is NULL
    // for accepted settings, which json_decref ignores.
    json_decref(result);
    json_decref(settings);
  }
  report(state, text, sources);
}

/* tamberlo-check on the same text, summary included (its default). */
void BM_tamberlo_check_netrecv(benchmark::State &state) {
  const int sources = static_cast<int>(state.range(0));
  const std::string text = receiver_document(sources);
  for (auto _ : state) {
    tbcheck::Outcome outcome = tbcheck::check_text(
        text.data(), text.size(), tbcheck::Service::kNetrecv, tbcheck::Summary::kText);
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!outcome.accepted) {
      state.SkipWithError("the checker refuses the generated document");
      break;
    }
    benchmark::DoNotOptimize(outcome.text);
  }
  report(state, text, sources);
}

// The validating and the parsing benchmarks of a service share their sizes, so that their figures
// can be compared size by size.
BENCHMARK(BM_validate_netrecv_conf)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_load_validate_netrecv)->Arg(16)->Arg(4096);
BENCHMARK(BM_tamberlo_check_netrecv)->Arg(16)->Arg(4096);
BENCHMARK(BM_json_loads_netrecv)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_validate_netsend_conf)->Arg(1)->Arg(64);
BENCHMARK(BM_json_loads_netsend)->Arg(1)->Arg(64);

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  // Must exist before the benchmarks run. Its destructor removes the temporary files on every
  // return from main, including the early one below.
  const Defaults defaults;
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the options it knows, so anything left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
