#include "speech/synthesis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/hints.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "speech/service.hpp"

namespace plim {
namespace {

struct Piece {
    std::string_view text;
    std::size_t chars = 0;
};

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Sentences keep their own spacing: the white space after an end starts the
// next one, so the pieces concatenate back to the text.
std::vector<Piece> split_sentences(std::string_view text) {
    std::vector<Piece> sentences;
    std::size_t start = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        ++chars;
        if (!is_sentence_end(c)) continue;
        std::size_t j = i;
        if (i == text.size() || is_white_space(next_scalar(text, j))) {
            sentences.push_back({text.substr(start, i - start), chars});
            start = i;
            chars = 0;
        }
    }
    const std::string_view rest = text.substr(start);
    if (!is_blank(rest)) sentences.push_back({rest, chars});
    return sentences;
}

// An over-long sentence becomes chunks of whole words joined by single spaces;
// a lone word over the limit is sent whole.
void pack_words(std::string_view sentence, std::vector<std::string>& chunks) {
    std::string chunk;
    std::size_t chunk_chars = 0;
    auto add_word = [&](std::string_view word, std::size_t word_chars) {
        if (chunk.empty()) {
            chunk = word;
            chunk_chars = word_chars;
        } else if (chunk_chars + 1 + word_chars <= CHUNK_LIMIT) {
            chunk += ' ';
            chunk += word;
            chunk_chars += 1 + word_chars;
        } else {
            chunks.push_back(std::move(chunk));
            chunk = word;
            chunk_chars = word_chars;
        }
    };
    std::size_t word_start = 0;
    std::size_t word_chars = 0;
    for (std::size_t i = 0; i < sentence.size();) {
        const std::size_t at = i;
        if (is_white_space(next_scalar(sentence, i))) {
            if (word_chars > 0) add_word(sentence.substr(word_start, at - word_start), word_chars);
            word_chars = 0;
            word_start = i;
        } else {
            ++word_chars;
        }
    }
    if (word_chars > 0) add_word(sentence.substr(word_start), word_chars);
    if (!is_blank(chunk)) chunks.push_back(std::move(chunk));
}

struct Failure {
    std::string error;
};

// One attempt: the response, or the transport error's text. A fresh client
// each time, so a broken connection is never reused; it gives up as soon as
// `abandon` is set.
std::variant<HttpResponse, Failure> post_chunk(const std::string& url, const std::string& body,
                                               const std::atomic<bool>& abandon) {
    try {
        auto client = http_client();
        client->abort_when(abandon);
        return client->post(url, body, {{"Content-Type", "application/json"}});
    } catch (const TransportError& e) {
        return Failure{e.what()};
    }
}

// One synthesis in progress, shared by the threads that request its chunks.
// Everything a chunk prints or logs happens under `mu`, so lines never mix
// and nothing is said about the call once one chunk has failed for good.
struct ChunkRun {
    ChunkRun(std::string url, const std::vector<std::string>& chunks, std::string voice, std::string rate,
             bool apply_pronunciations, const ChunkProgress& on_progress, bool report, const ChunkReady& on_ready)
        : url(std::move(url)), chunks(chunks), voice(std::move(voice)), rate(std::move(rate)),
          apply_pronunciations(apply_pronunciations), on_progress(on_progress), report(report),
          on_ready(on_ready), mp3(chunks.size()), hashes(chunks.size()), in(chunks.size(), false) {}

    const std::string url;
    const std::vector<std::string>& chunks;
    const std::string voice;
    const std::string rate;
    const bool apply_pronunciations;
    const ChunkProgress& on_progress;
    const bool report;
    const ChunkReady& on_ready;

    std::mutex mu;
    std::condition_variable wake;         // a retry delay ends early when the call is abandoned
    std::size_t next = 0;                 // the next chunk no thread has taken
    std::size_t finished = 0;
    std::vector<std::string> mp3;         // per chunk
    std::vector<std::string> hashes;      // per chunk
    std::vector<bool> in;                 // per chunk: its bytes are in
    std::size_t told = 0;                 // chunks given to `on_ready`, a prefix
    std::string cache;                    // the first chunk's
    std::optional<int> exit_status;       // set by the chunk that failed for good
    std::exception_ptr unexpected;        // anything else a thread met
    std::atomic<bool> abandoned{false};   // no more requests; those under way give up

    // Under `mu`: the call is over for every chunk.
    void abandon() {
        abandoned = true;
        wake.notify_all();
    }
};

// The attempt loop for chunk `i`: its bytes land in `run.mp3[i]`, or the
// chunk fails for good and abandons the call with its exit status.
void request_chunk(ChunkRun& run, std::size_t i) {
    // Made when the chunk is taken, so a huge text is not held twice over.
    const std::string body = synth_request_body(run.chunks[i], run.voice, run.rate, run.apply_pronunciations);
    for (unsigned attempt = 1;; ++attempt) {
        auto outcome = post_chunk(run.url, body, run.abandoned);
        std::unique_lock lock(run.mu);
        // Another chunk failed meanwhile: this one's outcome no longer counts.
        if (run.abandoned) return;
        std::chrono::milliseconds delay{0};
        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            const long status = response->status;
            if (status >= 200 && status <= 299) {
                if (attempt > 1) append_event(kind::SYNTH_RECOVERED, {{field::ATTEMPTS, attempt}});
                run.hashes[i] = usable_header_value(response->header("x-tts-hash"));
                if (i == 0) run.cache = usable_header_value(response->header("x-tts-cache"));
                run.mp3[i] = std::move(response->body);
                run.in[i] = true;
                ++run.finished;
                if (run.report) run.on_progress(run.finished, run.chunks.size());
                // The prefix in order: a chunk that came early waits for those before it.
                if (run.on_ready)
                    for (; run.told < run.chunks.size() && run.in[run.told]; ++run.told)
                        run.on_ready(run.told, run.chunks.size(), run.mp3[run.told]);
                return;
            }
            const bool transient = is_transient_status(status);
            append_event(kind::SYNTH_ATTEMPT,
                         {{field::ATTEMPT, attempt}, {field::HTTP, status}, {field::TRANSIENT, transient}});
            if (transient && attempt < MAX_ATTEMPTS) {
                fmt::print(stderr, "plim-tts: HTTP {} (attempt {}/{}) — service flapping, retrying\n", status, attempt,
                           MAX_ATTEMPTS);
                delay = RETRY_DELAY_STEP * attempt;
            } else {
                append_event(kind::SYNTH_FAILED, {{field::HTTP, status}, {field::ATTEMPTS, attempt}});
                fmt::print(stderr, "plim-tts: HTTP {} after {} attempt(s)\n", status, attempt);
                fmt::print(stderr,
                           "# hint: service-tts failing — retry later. Long text is already auto-chunked; do NOT "
                           "install a local TTS engine.\n");
                run.exit_status = 4;
                run.abandon();
                return;
            }
        } else {
            const std::string error = std::get<Failure>(outcome).error;
            append_event(kind::SYNTH_ATTEMPT, {{field::ATTEMPT, attempt}, {field::ERROR, error}});
            if (attempt < MAX_ATTEMPTS) {
                fmt::print(stderr, "plim-tts: unreachable (attempt {}/{}) — retrying\n", attempt, MAX_ATTEMPTS);
                delay = RETRY_DELAY_STEP * attempt;
            } else {
                append_event(kind::SYNTH_FAILED, {{field::ERROR, error}, {field::ATTEMPTS, attempt}});
                fmt::print(stderr, "plim-tts: unreachable after {} attempts ({})\n", attempt, terminal_text(error));
                fmt::print(stderr,
                           "# hint: service-tts down/flapping — retry later. Do NOT install a local TTS engine "
                           "(shared-infra rule).\n");
                print_unreachable_hint();
                run.exit_status = 2;
                run.abandon();
                return;
            }
        }
        // The lock is let go while waiting; the wait ends early when abandoned.
        if (run.wake.wait_for(lock, delay, [&] { return run.abandoned.load(); })) return;
    }
}

// One requesting thread: takes the next untaken chunk until none is left or
// the call is abandoned.
void request_chunks(ChunkRun& run) {
    try {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(run.mu);
                if (run.abandoned || run.next == run.chunks.size()) return;
                i = run.next++;
            }
            request_chunk(run, i);
        }
    } catch (...) {
        std::lock_guard lock(run.mu);
        if (!run.unexpected) run.unexpected = std::current_exception();
        run.abandon();
    }
}

}  // namespace

std::vector<std::string> split_text(std::string_view text) {
    if (scalar_count(text) <= CHUNK_LIMIT) return {std::string(text)};

    std::vector<std::string> chunks;
    std::string current;
    std::size_t current_chars = 0;
    auto close_current = [&] {
        chunks.push_back(std::move(current));
        current.clear();
        current_chars = 0;
    };
    for (const Piece& sentence : split_sentences(text)) {
        if (sentence.chars <= CHUNK_LIMIT) {
            if (!is_blank(current) && current_chars + sentence.chars > CHUNK_LIMIT) close_current();
            current += sentence.text;
            current_chars += sentence.chars;
        } else {
            if (!is_blank(current)) close_current();
            pack_words(sentence.text, chunks);
        }
    }
    if (!is_blank(current)) chunks.push_back(std::move(current));
    if (chunks.empty()) return {std::string(text)};
    return chunks;
}

std::string clip_hash_of_chunks(const std::vector<std::string>& chunk_hashes) {
    if (chunk_hashes.size() == 1) return chunk_hashes.front();
    std::string joined;
    for (const auto& h : chunk_hashes) {
        // Without every chunk's hash, a hash of the rest would name other clips too.
        if (h.empty()) return "";
        joined += h;
        joined += '\n';
    }
    return sha256_hex(joined);
}

bool is_transient_status(long status) { return status == 408 || status == 429 || status >= 500; }

std::string usable_header_value(const std::optional<std::string>& value) {
    if (!value) return "";
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return "";
    return *value;
}

std::string synth_request_body(std::string_view chunk, const std::string& voice, const std::string& rate,
                               bool apply_pronunciations) {
    return dump_compact(Json{{"apply_pronunciations", apply_pronunciations},
                             {"rate", rate},
                             {"text", chunk},
                             {"voice", voice}});
}

SynthResult synthesize(const std::string& text, const std::string& voice, const std::string& rate,
                       bool apply_pronunciations, const ChunkProgress& on_progress, unsigned in_flight,
                       const ChunkReady& on_ready) {
    const std::vector<std::string> chunks = split_text(text);
    SynthResult result;
    result.chunks = chunks.size();
    if (chunks.size() > 1) {
        const std::size_t chars = scalar_count(text);
        append_event(kind::SYNTH_CHUNKED, {{field::CHUNKS, chunks.size()}, {field::CHARS, chars}});
        if (hints_enabled())
            fmt::print(stderr,
                       "# long text ({} chars) auto-split into {} chunks (service-tts drops long single requests); "
                       "stitched into one clip\n",
                       chars, chunks.size());
    }
    const bool report = on_progress && chunks.size() > 1;
    ChunkRun run(api_base() + SAY_PATH, chunks, voice, rate, apply_pronunciations, on_progress, report, on_ready);
    if (report) on_progress(0, chunks.size());

    // One request at a time runs on this thread, exactly as it always has.
    const std::size_t threads = std::min<std::size_t>(std::max(in_flight, 1u), chunks.size());
    if (threads == 1) {
        request_chunks(run);
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&run] { request_chunks(run); });
        for (auto& thread : pool) thread.join();
    }
    if (run.unexpected) std::rethrow_exception(run.unexpected);
    if (run.exit_status) throw Exit{*run.exit_status};

    for (auto& bytes : run.mp3) result.mp3 += bytes;
    result.cache = std::move(run.cache);
    result.hash = clip_hash_of_chunks(run.hashes);
    if (result.mp3.size() < SHORT_BODY_BYTES) {
        append_event(kind::SYNTH_SHORT_BODY, {{field::BYTES, result.mp3.size()}});
        fmt::print(stderr,
                   "plim-tts: WARNING — synthesized body is only {} bytes (likely a service hiccup); the clip may "
                   "be silent.\n",
                   result.mp3.size());
    }
    return result;
}

}  // namespace plim
