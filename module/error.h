#pragma once
// Failures inside the core are values: a message for the user and an optional cause
// (an operating-system error, a UTF-8 position, the JSON reader's description) that
// travels along for debugging but is never shown.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quillmere {

struct Error {
    std::string message;
    std::string cause;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    Error& error() { return std::get<1>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A broken internal invariant (an index outside a table the system built itself) is a bug,
// never an input error. It unwinds to the module boundary, which turns it into the
// internal-error exception.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void internal_failure(const char* check) { throw InternalError(check); }

}  // namespace quillmere
