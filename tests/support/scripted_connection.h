// A receiver's connection without a socket: the client's bytes handed over
// a few at a time, as a network may cut them, then silence; what the
// receiver sends is kept. Plain C++, for the host's tests and fuzzing.
#ifndef TANDREVO_TESTS_SCRIPTED_CONNECTION_H
#define TANDREVO_TESTS_SCRIPTED_CONNECTION_H

#include <algorithm>
#include <string>
#include <string_view>

#include "http_exchange.h"

class ScriptedConnection : public Connection {
public:
    // `input`: all the client sends; `piece`: the most one read gets.
    ScriptedConnection(std::string input, size_t piece) : input_(std::move(input)), piece_(piece) {}
    size_t Receive(char* buffer, size_t size, Wait) override {
        size_t n = std::min({size, piece_, input_.size() - at_});
        input_.copy(buffer, n, at_);
        at_ += n;
        return n;
    }
    bool Send(std::string_view bytes) override {
        output.append(bytes);
        return true;
    }
    std::string output;

private:
    std::string input_;
    size_t piece_, at_ = 0;
};

#endif
