#include "surfaces/env_snapshot.hpp"

#include <cstdlib>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
    auto v = env_utf8(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

Json EnvSnapshot::to_json() const {
    Json j = Json::object();
    j[VSCODE_PROXY_URI] = vscode_proxy_uri;
    if (vscode_ipc_hook_cli) j[VSCODE_IPC_HOOK_CLI] = *vscode_ipc_hook_cli;
    return j;
}

std::optional<EnvSnapshot> current_env_snapshot() {
    auto proxy = non_empty_env(VSCODE_PROXY_URI);
    if (!proxy) return std::nullopt;
    return EnvSnapshot{*proxy, non_empty_env(VSCODE_IPC_HOOK_CLI)};
}

void capture_env_snapshot() {
    if (!env_utf8("HOME")) return;
    const auto snapshot = current_env_snapshot();
    // Without the proxy address an earlier, better snapshot stays in place.
    if (!snapshot) return;
    try {
        write_private_file(state_dir() / ENV_SNAPSHOT_FILE, dump_compact(snapshot->to_json()));
    } catch (const Error&) {
        // A missing snapshot only costs the drainer the proxied page address.
    }
}

std::vector<std::string> adopt_env_snapshot() {
    std::vector<std::string> adopted;
    if (!env_utf8("HOME")) return adopted;
    const auto text = try_read_regular_file(state_dir() / ENV_SNAPSHOT_FILE, ENV_SNAPSHOT_MAX_BYTES);
    const auto doc = text ? parse_json(*text) : std::nullopt;
    if (doc && doc->is_object()) {
        // Only the editor variables are taken: the file must not be able to
        // set anything else (PATH, LD_PRELOAD …) for the tools we run.
        for (const char* name : {VSCODE_IPC_HOOK_CLI, VSCODE_PROXY_URI}) {
            const auto it = doc->find(name);
            if (it == doc->end() || !it->is_string() || env_utf8(name)) continue;
            const auto& value = it->get_ref<const std::string&>();
            if (value.find('\0') != std::string::npos) continue;
            if (::setenv(name, value.c_str(), 1) == 0) adopted.emplace_back(name);
        }
    }
    if (!adopted.empty()) append_event(kind::ENV_ADOPTED, {{field::VARS, adopted}});
    if (!env_utf8(VSCODE_PROXY_URI)) append_event(kind::DRAIN_ENV_MISSING, {{field::VAR, VSCODE_PROXY_URI}});
    return adopted;
}

}  // namespace plim
