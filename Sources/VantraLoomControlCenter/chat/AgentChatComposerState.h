#pragma once

#include "Shared/records/AgentChatDelivery.h"
#include "Shared/records/AgentChatDeliveryState.h"

#include <QString>
#include <optional>

namespace vl {

// The composer's draft and the delivery state of the one message last sent from it. Reports from
// the Host move the state forward; a lost confirmation makes it uncertain; a send that failed or
// became uncertain gives its text back to an empty draft so the user does not lose it.
struct AgentChatComposerState {
    QString draft;
    // Request id of the last message sent from this composer.
    std::optional<QString> requestID;
    // Subscription generation under which that message was sent.
    qint64 generation = 0;
    // The text of that message while its fate is open.
    std::optional<QString> submittedText;
    std::optional<AgentChatDeliveryState> state;
    // The error or reason that goes with the state.
    std::optional<QString> detail;
    // The transcript message in which the Host observed the sent text.
    std::optional<QString> observedMessageID;
    // The draft was filled from submittedText after a failure or uncertainty.
    bool restoredDraft = false;

    // A sent message is neither confirmed nor given up: further sends wait, and the session stays
    // connected.
    bool pending() const;

    // Applies a delivery report of the last sent message; false when it belongs to another message
    // or generation, or would revive a message that was observed or given up.
    bool apply(const AgentChatDelivery& report);

    // Stops waiting for a confirmation of a pending message: it becomes uncertain with `reason`.
    void loseConfirmation(const QString& reason);

    bool operator==(const AgentChatComposerState&) const = default;
};

} // namespace vl
