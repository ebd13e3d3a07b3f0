#include "speech/synthesis.hpp"

#include <fmt/format.h>

#include <cstdio>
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
// each time, so a broken connection is never reused.
std::variant<HttpResponse, Failure> post_chunk(const std::string& url, const std::string& body) {
    try {
        return http_client()->post(url, body, {{"Content-Type", "application/json"}});
    } catch (const TransportError& e) {
        return Failure{e.what()};
    }
}

// The attempt loop for one chunk; returns its MP3 bytes or ends the command.
// `hash` receives the chunk's x-tts-hash.
std::string request_chunk(const std::string& url, const std::string& body, bool first, SynthResult& result,
                          std::string& hash) {
    for (unsigned attempt = 1;; ++attempt) {
        auto outcome = post_chunk(url, body);
        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            const long status = response->status;
            if (status >= 200 && status <= 299) {
                if (attempt > 1) append_event(kind::SYNTH_RECOVERED, {{field::ATTEMPTS, attempt}});
                hash = usable_header_value(response->header("x-tts-hash"));
                if (first) result.cache = usable_header_value(response->header("x-tts-cache"));
                return std::move(response->body);
            }
            const bool transient = is_transient_status(status);
            append_event(kind::SYNTH_ATTEMPT,
                         {{field::ATTEMPT, attempt}, {field::HTTP, status}, {field::TRANSIENT, transient}});
            if (transient && attempt < MAX_ATTEMPTS) {
                fmt::print(stderr, "plim-tts: HTTP {} (attempt {}/{}) — service flapping, retrying\n", status, attempt,
                           MAX_ATTEMPTS);
                std::this_thread::sleep_for(RETRY_DELAY_STEP * attempt);
                continue;
            }
            append_event(kind::SYNTH_FAILED, {{field::HTTP, status}, {field::ATTEMPTS, attempt}});
            fmt::print(stderr, "plim-tts: HTTP {} after {} attempt(s)\n", status, attempt);
            fmt::print(stderr,
                       "# hint: service-tts failing — retry later. Long text is already auto-chunked; do NOT "
                       "install a local TTS engine.\n");
            throw Exit{4};
        }
        const std::string error = std::get<Failure>(outcome).error;
        append_event(kind::SYNTH_ATTEMPT, {{field::ATTEMPT, attempt}, {field::ERROR, error}});
        if (attempt < MAX_ATTEMPTS) {
            fmt::print(stderr, "plim-tts: unreachable (attempt {}/{}) — retrying\n", attempt, MAX_ATTEMPTS);
            std::this_thread::sleep_for(RETRY_DELAY_STEP * attempt);
            continue;
        }
        append_event(kind::SYNTH_FAILED, {{field::ERROR, error}, {field::ATTEMPTS, attempt}});
        fmt::print(stderr, "plim-tts: unreachable after {} attempts ({})\n", attempt, terminal_text(error));
        fmt::print(stderr,
                   "# hint: service-tts down/flapping — retry later. Do NOT install a local TTS engine "
                   "(shared-infra rule).\n");
        print_unreachable_hint();
        throw Exit{2};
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
                       bool apply_pronunciations, const ChunkProgress& on_progress) {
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
    const std::string url = api_base() + SAY_PATH;
    std::vector<std::string> hashes(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (report) on_progress(i, chunks.size());
        result.mp3 += request_chunk(url, synth_request_body(chunks[i], voice, rate, apply_pronunciations), i == 0,
                                    result, hashes[i]);
    }
    result.hash = clip_hash_of_chunks(hashes);
    if (report) on_progress(chunks.size(), chunks.size());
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
