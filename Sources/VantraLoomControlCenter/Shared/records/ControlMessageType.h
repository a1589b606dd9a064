#pragma once

#include <QLatin1StringView>

// Every control-message type ("t") that the application writes or reads. Senders and readers use
// these constants, never their own spelling of the text.
namespace vl::ControlMessageType {

// Written by the application.
inline constexpr QLatin1StringView authResponse{"auth_response"};
inline constexpr QLatin1StringView hello{"hello"};
inline constexpr QLatin1StringView toolResponse{"tool_response"};
inline constexpr QLatin1StringView sessionList{"session_list"};
inline constexpr QLatin1StringView attach{"attach"};
inline constexpr QLatin1StringView sessionScroll{"session_scroll"};
inline constexpr QLatin1StringView sessionUpload{"session_upload"};
inline constexpr QLatin1StringView configGet{"config_get"};
inline constexpr QLatin1StringView sessionCreate{"session_create"};
inline constexpr QLatin1StringView agents{"agents"};
inline constexpr QLatin1StringView peerRegister{"peer_register"};
inline constexpr QLatin1StringView agentChatList{"agent_chat_list"};
inline constexpr QLatin1StringView agentChatSubscribe{"agent_chat_subscribe"};
inline constexpr QLatin1StringView agentChatUnsubscribe{"agent_chat_unsubscribe"};
inline constexpr QLatin1StringView agentChatSend{"agent_chat_send"};
inline constexpr QLatin1StringView agentChatEarlier{"agent_chat_earlier"};
inline constexpr QLatin1StringView sessionDirectoryList{"session_directory_list"};
inline constexpr QLatin1StringView sessionFileRead{"session_file_read"};
inline constexpr QLatin1StringView reviewRepositories{"review_repositories"};
inline constexpr QLatin1StringView reviewSnapshot{"review_snapshot"};
inline constexpr QLatin1StringView desktopOpen{"desktop_open"};
// Both directions.
inline constexpr QLatin1StringView desktopData{"desktop_data"};

// Read by the application.
inline constexpr QLatin1StringView authChallenge{"auth_challenge"};
inline constexpr QLatin1StringView toolRequest{"tool_request"};
inline constexpr QLatin1StringView error{"error"};
inline constexpr QLatin1StringView hostListResult{"host_list_result"};
inline constexpr QLatin1StringView sessionListResult{"session_list_result"};
inline constexpr QLatin1StringView relayTopology{"relay_topology"};
inline constexpr QLatin1StringView attachOk{"attach_ok"};
inline constexpr QLatin1StringView sessionScrollResult{"session_scroll_result"};
inline constexpr QLatin1StringView sessionExit{"session_exit"};
inline constexpr QLatin1StringView sessionUploadResult{"session_upload_result"};
inline constexpr QLatin1StringView configInfo{"config_info"};
inline constexpr QLatin1StringView sessionCreated{"session_created"};
inline constexpr QLatin1StringView agentsResult{"agents_result"};
inline constexpr QLatin1StringView agentChatListResult{"agent_chat_list_result"};
inline constexpr QLatin1StringView agentChatSnapshot{"agent_chat_snapshot"};
inline constexpr QLatin1StringView agentChatAppend{"agent_chat_append"};
inline constexpr QLatin1StringView agentChatEarlierResult{"agent_chat_earlier_result"};
inline constexpr QLatin1StringView agentChatDelivery{"agent_chat_delivery"};
inline constexpr QLatin1StringView sessionDirectoryResult{"session_directory_result"};
inline constexpr QLatin1StringView sessionFileResult{"session_file_result"};
inline constexpr QLatin1StringView reviewRepositoriesResult{"review_repositories_result"};
inline constexpr QLatin1StringView reviewSnapshotResult{"review_snapshot_result"};
inline constexpr QLatin1StringView desktopReady{"desktop_ready"};
inline constexpr QLatin1StringView desktopClosed{"desktop_closed"};

} // namespace vl::ControlMessageType
