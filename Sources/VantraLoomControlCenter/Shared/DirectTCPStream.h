#pragma once

namespace vl {

// One non-blocking TCP client connection driven on its owner's thread.
class DirectTCPStream {
public:
    // Why opening failed: the resolver's code, or the errno of the last address tried.
    struct OpenFailure {
        enum class Kind { resolve, connect };
        Kind kind = Kind::connect;
        int code = 0;

        static OpenFailure resolve(int resolverCode) { return {Kind::resolve, resolverCode}; }
        static OpenFailure connect(int errnoValue) { return {Kind::connect, errnoValue}; }
        friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
    };
};

} // namespace vl
