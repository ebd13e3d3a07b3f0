#pragma once
// Another user of this machine, for the attacks only a second local user can
// make: `nobody`, become with setpriv, which only root may do.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace plim::test {

inline constexpr uid_t OTHER_UID = 65534;  // nobody
inline constexpr const char* OTHER_USER_SKIP = "needs root to act as a second local user (nobody)";

bool can_act_as_other_user();

// raw_exchange, as that user: sends `request` on a fresh loopback connection
// to `port` and returns all the server sends until it closes or the bound.
std::string raw_exchange_as_other_user(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds bound = std::chrono::seconds(10));

// As that user, opens `count` connections to `port` and holds them open
// until killed; returns the holder's pid once they are open (the caller ends
// it by that pid), or -1 when they could not all be opened.
pid_t hold_connections_as_other_user(std::uint16_t port, int count);

}  // namespace plim::test
