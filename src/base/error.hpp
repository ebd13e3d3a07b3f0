#pragma once
// The program's error model: operations return their value or throw `Error`;
// the few places that end the process with a dedicated status throw `Exit`
// after printing their own lines, so destructors still run.
#include <stdexcept>
#include <string>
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

// The message and its causes on one line, joined by ": ", for answers and
// warnings that quote a failure.
std::string error_text(const std::exception& e);

// The "Error: …" block with its "Caused by:" list, as printed at the top level.
std::string format_error(const Error& e);

}  // namespace plim
