#include "chat/AgentChatComposerState.h"

namespace vl {

namespace {

bool open(std::optional<AgentChatDeliveryState> state) {
    return state == AgentChatDeliveryState::accepted || state == AgentChatDeliveryState::delivered;
}

} // namespace

bool AgentChatComposerState::pending() const {
    return open(state);
}

bool AgentChatComposerState::apply(const AgentChatDelivery& report) {
    if (!requestID || report.requestID != *requestID || report.generation != generation) {
        return false;
    }
    if (state == AgentChatDeliveryState::observed) {
        return false;
    }
    // A message that was given up is not revived by a late acceptance.
    if (!open(state) && open(report.state)) {
        return false;
    }
    state = report.state;
    detail = report.error;
    if (report.messageID) {
        observedMessageID = report.messageID;
    }
    switch (report.state) {
    case AgentChatDeliveryState::uncertain:
    case AgentChatDeliveryState::failed:
        if (draft.isEmpty() && submittedText) {
            draft = *submittedText;
            restoredDraft = true;
        }
        break;
    case AgentChatDeliveryState::observed:
        // The text the user got back was delivered after all.
        if (restoredDraft && submittedText && draft == *submittedText) {
            draft.clear();
            restoredDraft = false;
        }
        submittedText.reset();
        break;
    case AgentChatDeliveryState::accepted:
    case AgentChatDeliveryState::delivered:
        break;
    }
    return true;
}

void AgentChatComposerState::loseConfirmation(const QString& reason) {
    if (!pending()) {
        return;
    }
    state = AgentChatDeliveryState::uncertain;
    detail = reason;
    if (draft.isEmpty() && submittedText) {
        draft = *submittedText;
        restoredDraft = true;
    }
}

} // namespace vl
