#include "base/json.hpp"

namespace plim {

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const OrderedJson& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse_json(std::string_view text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace plim
