/*
 * Maps clip metadata to and from the JSON sidecar beside an MP3. Writing goes through the shared
 * file helper without a flush. Reading gives nothing for a missing, oversized or malformed file.
 */
#include "history/clip_meta.hpp"

#include "base/files.hpp"

namespace plim {

std::filesystem::path clip_meta_path(const std::filesystem::path& mp3) {
    std::filesystem::path p = mp3;
    p.replace_extension(".json");
    return p;
}

Json clip_meta_json(const ClipMeta& meta) {
    return Json{{"label", meta.label},
                {"rate", meta.rate},
                {"text", meta.text},
                {"tts_hash", meta.tts_hash},
                {"voice", meta.voice}};
}

std::string clip_meta_text(const ClipMeta& meta) { return dump_pretty(clip_meta_json(meta)); }

void write_clip_meta(const std::filesystem::path& sidecar, const ClipMeta& meta) {
    // Beside a clip a person named, perhaps in a shared directory.
    write_file(sidecar, clip_meta_text(meta), MissingParents::fail, Flush::no, Target::name_only);
}

std::optional<ClipMeta> read_clip_meta(const std::filesystem::path& sidecar) {
    const auto text = try_read_regular_file(sidecar, CLIP_META_MAX_BYTES);
    if (!text) return std::nullopt;
    const auto j = parse_json(*text);
    // Valid JSON that is an array or a scalar is refused here, before find is called on it.
    if (!j || !j->is_object()) return std::nullopt;
    auto member = [&](const char* name) {
        const auto it = j->find(name);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The values are listed in ClipMeta's field order: label, rate, text, tts_hash, voice.
    return ClipMeta{member("label"), member("rate"), member("text"), member("tts_hash"), member("voice")};
}

}  // namespace plim
