// Stands in for a running drainer where only its command line counts: built
// as `plim-tts` and started as `plim-tts __drain --surface …`, it plays
// nothing and waits to be ended by its pid (after IDLE_LIMIT it ends itself,
// so a test that dies early leaves nothing running for long).
#include <unistd.h>

namespace {
constexpr unsigned IDLE_LIMIT_S = 300;
}

int main() {
    for (unsigned waited = 0; waited < IDLE_LIMIT_S; ++waited) ::sleep(1);
    return 0;
}
