// A process that appends N events through the program's own append_event, as
// any command does, for the concurrent-append stress: each record carries its
// writer's tag, its sequence number and a padding whose size varies across the
// page size, so a torn or interleaved line cannot go unnoticed.
//   stress-appender <tag> <count>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "events/event_log.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string tag = argv[1];
    const int count = std::atoi(argv[2]);
    for (int seq = 0; seq < count; ++seq) {
        const std::size_t pad = static_cast<std::size_t>(seq * 997 % 9000);
        plim::append_event("stress", plim::Json{{"tag", tag}, {"seq", seq}, {"pad", std::string(pad, 'a' + seq % 26)}});
    }
    return 0;
}
