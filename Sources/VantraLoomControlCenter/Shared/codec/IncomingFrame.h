#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QByteArray>
#include <variant>

namespace vl {

// One parsed frame as it came from a relay or Host.
class IncomingFrame {
public:
    struct Control {
        MessagePackValue::Map fields;
        bool operator==(const Control&) const = default;
    };
    struct PtyOutput {
        int sid = 0;
        QByteArray data;
        bool operator==(const PtyOutput&) const = default;
    };
    // Parsed for completeness; the client ignores it.
    struct PtyInput {
        int sid = 0;
        QByteArray data;
        bool operator==(const PtyInput&) const = default;
    };
    // Parsed for completeness; the client ignores it.
    struct Resize {
        int sid = 0;
        int cols = 0;
        int rows = 0;
        bool operator==(const Resize&) const = default;
    };
    using Payload = std::variant<Control, PtyOutput, PtyInput, Resize>;

    IncomingFrame(Payload payload) : m_payload(std::move(payload)) {}

    const Payload& payload() const& { return m_payload; }
    Payload payload() && { return std::move(m_payload); }

    const Control* control() const { return std::get_if<Control>(&m_payload); }
    const PtyOutput* ptyOutput() const { return std::get_if<PtyOutput>(&m_payload); }
    const PtyInput* ptyInput() const { return std::get_if<PtyInput>(&m_payload); }
    const Resize* resize() const { return std::get_if<Resize>(&m_payload); }

    bool operator==(const IncomingFrame&) const = default;

private:
    Payload m_payload;
};

} // namespace vl
