#pragma once
// The program's error model: operations return their value or throw `Error`;
// the few places that end the process with a dedicated status throw `Exit`
// after printing their own lines, so destructors still run.
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace plim {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : std::runtime_error(std::move(message)), causes_(std::move(causes)) {}

    // Wraps a lower-level failure: `message` becomes the headline and the
    // lower failure's message (and its own causes) the chain beneath it.
    static Error wrap(std::string message, const std::exception& cause);

    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::vector<std::string> causes_;
};

struct Exit {
    int status;
};

// The OS reason for an errno value or an error code, with the code:
// "Permission denied (os error 13)". The one way an OS failure is worded.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The message and its causes on one line, joined by ": ", for answers and
// warnings that quote a failure.
std::string error_text(const std::exception& e);

// The "Error: …" block with its "Caused by:" list (an `Error`'s causes), as
// printed at the top level, with control characters escaped.
std::string format_error(const std::exception& e);

}  // namespace plim
