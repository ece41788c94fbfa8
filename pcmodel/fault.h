// How the model reports a state that real hardware cannot be in, or a misuse it must not let pass.
#ifndef PCMODEL_FAULT_H
#define PCMODEL_FAULT_H

#include <stdexcept>
#include <string>

namespace pcmodel {

// Thrown for every impossible state (time running backwards, an end-of-interrupt with nothing in
// service, a vector that leads nowhere, far storage used out of bounds, ...). Uncaught, it ends the
// test process with the message; a test can catch it or use EXPECT_THROW / EXPECT_DEATH.
class ModelFault : public std::logic_error {
public:
    explicit ModelFault(const std::string& what) : std::logic_error("PC model: " + what) {}
};

[[noreturn]] void fail(const std::string& message);

// printf-style formatting for the messages above.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pcmodel

#endif
