/*
 * Feeds an X-macro: an includer defines X(name, id), expands one of the two lists, then undefines
 * X, so a single row here yields a record alias, an enum value, a count and a variant alternative
 * that cannot drift apart. A row's position, not its id, becomes both its MessageType value and
 * its variant index, which is why ControlMessage::type() can simply cast the index. For example,
 * Ping has id 3 but index 2, and PchatMessage has id 100 but index 26. Moving a row therefore
 * renumbers the types after it while their ids on the wire stay the same.
 */
#pragma once

// The one list of control message types, as (name, TCP type id), in variant
// order: the standard messages by type id, then the extensions by type id, and
// UdpTunnel (type 1) last. Tables elsewhere are indexed by this order.
//
// Every type but UdpTunnel is the Protocol Buffers message of the same name.
#define MUMBLE_PROTOCOL_PROTOBUF_MESSAGES(X) \
    X(Version, 0) \
    X(Authenticate, 2) \
    X(Ping, 3) \
    X(Reject, 4) \
    X(ServerSync, 5) \
    X(ChannelRemove, 6) \
    X(ChannelState, 7) \
    X(UserRemove, 8) \
    X(UserState, 9) \
    X(BanList, 10) \
    X(TextMessage, 11) \
    X(PermissionDenied, 12) \
    X(Acl, 13) \
    X(QueryUsers, 14) \
    X(CryptSetup, 15) \
    X(ContextActionModify, 16) \
    X(ContextAction, 17) \
    X(UserList, 18) \
    X(VoiceTarget, 19) \
    X(PermissionQuery, 20) \
    X(CodecVersion, 21) \
    X(UserStats, 22) \
    X(RequestBlob, 23) \
    X(ServerConfig, 24) \
    X(SuggestConfig, 25) \
    X(PluginDataTransmission, 26) \
    X(PchatMessage, 100) \
    X(PchatFetch, 101) \
    X(PchatFetchResponse, 102) \
    X(PchatMessageDeliver, 103) \
    X(PchatKeyAnnounce, 104) \
    X(PchatKeyExchange, 105) \
    X(PchatKeyRequest, 106) \
    X(PchatAck, 107) \
    X(PchatEpochCountersig, 108) \
    X(PchatKeyHolderReport, 109) \
    X(PchatKeyHoldersQuery, 110) \
    X(PchatKeyHoldersList, 111) \
    X(PchatKeyChallenge, 112) \
    X(PchatKeyChallengeResponse, 113) \
    X(PchatKeyChallengeResult, 114) \
    X(PchatDeleteMessages, 115) \
    X(PchatOfflineQueueDrain, 116) \
    X(PchatReaction, 117) \
    X(PchatReactionDeliver, 118) \
    X(PchatReactionFetchResponse, 119) \
    X(WebRtcSignal, 120) \
    X(PchatSenderKeyDistribution, 121) \
    X(PlumePushRegister, 122) \
    X(PlumePushUpdate, 123) \
    X(PlumeCustomReactionsConfig, 124) \
    X(PlumeSubscribePush, 125) \
    X(PlumeReadReceipt, 126) \
    X(PlumeReadReceiptDeliver, 127) \
    X(PchatPin, 128) \
    X(PchatPinDeliver, 129) \
    X(PchatPinFetchResponse, 130) \
    X(PlumeTypingIndicator, 131) \
    X(PlumeLinkPreviewRequest, 132) \
    X(PlumeLinkPreviewResponse, 133) \
    X(PlumeWatchSync, 134) \
    X(PlumeDrawStroke, 135) \
    X(PlumeOnboardingConfig, 136) \
    X(PlumeOnboardingConfigUpdate, 137) \
    X(PlumeOnboardingResponse, 138) \
    X(PlumeOnboardingRequest, 139) \
    X(PlumeOnboardingResponseDeliver, 140) \
    X(PlumePoll, 144) \
    X(PlumePollVote, 145) \
    X(PlumePluginAdminRequest, 146) \
    X(PlumePluginAdminList, 147) \
    X(PlumePluginAdminSetEnabled, 148) \
    X(PlumePluginAdminInstall, 149) \
    X(PlumePluginAdminUninstall, 150) \
    X(PlumePluginAdminAck, 151) \
    X(PlumeServerSettings, 152) \
    X(PlumeServerSettingsUpdate, 153) \
    X(PluginMessage, 200) \
    X(PluginRegistry, 201)


// UdpTunnel is kept apart because it has no generated mumble_proto record to alias.
// ControlMessage::Variant expands only the Protocol Buffers list and names messages::UdpTunnel by
// hand at the end, so this row must stay last for enum values and variant indexes to agree. The
// static_assert there compares only the counts, so it would not notice a different order.
#define MUMBLE_PROTOCOL_CONTROL_MESSAGES(X) \
    MUMBLE_PROTOCOL_PROTOBUF_MESSAGES(X) \
    X(UdpTunnel, 1)
