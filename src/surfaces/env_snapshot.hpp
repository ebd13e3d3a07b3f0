#pragma once
// env.json: the editor variables a command hands to the detached drainer, which
// may have been started from a shell that lacks them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace plim {

inline constexpr const char* ENV_SNAPSHOT_FILE = "env.json";
// Two variables, each at most the 128 KiB the kernel allows one.
inline constexpr std::uint64_t ENV_SNAPSHOT_MAX_BYTES = 1ull << 20;
inline constexpr const char* VSCODE_PROXY_URI = "VSCODE_PROXY_URI";
inline constexpr const char* VSCODE_IPC_HOOK_CLI = "VSCODE_IPC_HOOK_CLI";

struct EnvSnapshot {
    std::string vscode_proxy_uri;                    // always present in the file
    std::optional<std::string> vscode_ipc_hook_cli;  // only when set and non-empty

    Json to_json() const;
};

// The snapshot of our own environment, or nothing when VSCODE_PROXY_URI is
// unset, empty or not UTF-8 (then no file is written).
std::optional<EnvSnapshot> current_env_snapshot();

// Writes env.json from our environment. Never fails, never prints.
void capture_env_snapshot();

// The drainer's side: sets each snapshot variable that is unset (or not UTF-8)
// here, logs "env_adopted" when any was set and "drain_env_missing" when
// VSCODE_PROXY_URI is still missing. Skipped without a home directory. Must run
// before any thread starts, since it changes the environment. Returns the
// names set, in key order.
std::vector<std::string> adopt_env_snapshot();

}  // namespace plim
