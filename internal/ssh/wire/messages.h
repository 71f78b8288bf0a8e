// SSH-2 message records of RFC 4253 (transport), RFC 4252 (user
// authentication), RFC 4254 (connection) and RFC 5656/8731 (ECDH key
// exchange). Each record holds exactly the fields of its message; variable
// method-specific parts are kept as a trailing Rest and decoded by the layer
// that knows the method.
#pragma once

#include <string>
#include <vector>

#include "ssh/wire/record.h"

namespace ssh::wire {

// Message numbers.
enum MsgType : uint8_t {
  // These values are the first byte of a payload: Encode writes a record's kType there and Decode
  // compares against it before reading a field.
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  // RFC 4253 leaves numbers 30 to 49 to the key exchange method, so 30 and 31 carry these layouts
  // only while an ECDH method is in use.
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  // Numbers 60 to 79 belong to the authentication method in progress; 60 means this message only
  // in answer to a publickey query.
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Disconnect reason codes (RFC 4253 section 11.1).
enum DisconnectReason : uint32_t {
  // Sent as DisconnectMsg::reason_code, which is a plain uint32_t, so a peer's code outside this
  // list still decodes.
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectByApplication = 11,
  kDisconnectTooManyConnections = 12,
  kDisconnectAuthCancelledByUser = 13,
  kDisconnectNoMoreAuthMethods = 14,
};

// Encode and Decode call Fields() on the record whatever it holds, so a message without fields
// needs an empty one. Its payload is the number byte alone, and Decode fails on a byte after it.
#define SSH_NO_FIELDS \
  template <class V>  \
  void Fields([[maybe_unused]] V& v) {}

struct DisconnectMsg {
  static constexpr uint8_t kType = kMsgDisconnect;
  // Used in error texts only, never sent: Decode names the expected message with it, and
  // DecodeRecord passes it to Done for leftover bytes.
  static constexpr const char* kName = "disconnect";
  uint32_t reason_code = 0;
  std::string description;
  std::string language;
  template <class V>
  void Fields(V& v) {
    // The order of these calls is the wire order in both directions, so moving a line changes the
    // format. The quoted name goes into decode errors. With description "bye" and an empty
    // language the payload is 1 + 4 + (4 + 3) + 4 = 16 bytes.
    v("reason_code", reason_code);
    v("description", description);
    v("language", language);
  }
};

struct IgnoreMsg {
  static constexpr uint8_t kType = kMsgIgnore;
  static constexpr const char* kName = "ignore";
  Bytes data;
  template <class V>
  void Fields(V& v) {
    v("data", data);
  }
};

struct UnimplementedMsg {
  static constexpr uint8_t kType = kMsgUnimplemented;
  static constexpr const char* kName = "unimplemented";
  // Packets do not carry their sequence number; this is the receiver's implicit count for the
  // packet it did not recognize.
  uint32_t sequence_number = 0;
  template <class V>
  void Fields(V& v) {
    v("sequence_number", sequence_number);
  }
};

struct DebugMsg {
  static constexpr uint8_t kType = kMsgDebug;
  static constexpr const char* kName = "debug";
  bool always_display = false;
  std::string message;
  std::string language;
  template <class V>
  void Fields(V& v) {
    v("always_display", always_display);
    v("message", message);
    v("language", language);
  }
};

struct ServiceRequestMsg {
  static constexpr uint8_t kType = kMsgServiceRequest;
  static constexpr const char* kName = "service request";
  std::string service_name;
  template <class V>
  void Fields(V& v) {
    v("service_name", service_name);
  }
};

struct ServiceAcceptMsg {
  static constexpr uint8_t kType = kMsgServiceAccept;
  static constexpr const char* kName = "service accept";
  // Repeats the name from the service request, so the client can compare it with what it asked
  // for.
  std::string service_name;
  template <class V>
  void Fields(V& v) {
    v("service_name", service_name);
  }
};

struct KexInitMsg {
  static constexpr uint8_t kType = kMsgKexInit;
  static constexpr const char* kName = "kexinit";
  // Sent as 16 raw bytes with no length prefix. It starts as zeros and encoding does not fill it,
  // so the sender puts random bytes here first.
  Cookie cookie{};
  // Order matters in the algorithm lists: names run from most to least preferred, and negotiation
  // favors the client's order. An empty list is still sent, as a zero length; {"a", "bc"} becomes
  // "a,bc", 4 + 4 = 8 bytes.
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> server_host_key_algorithms;
  std::vector<std::string> encryption_algorithms_client_to_server;
  std::vector<std::string> encryption_algorithms_server_to_client;
  std::vector<std::string> mac_algorithms_client_to_server;
  std::vector<std::string> mac_algorithms_server_to_client;
  std::vector<std::string> compression_algorithms_client_to_server;
  std::vector<std::string> compression_algorithms_server_to_client;
  std::vector<std::string> languages_client_to_server;
  std::vector<std::string> languages_server_to_client;
  // True announces that a guessed key exchange packet follows at once; the receiver has to discard
  // that packet if the guess turns out wrong.
  bool first_kex_packet_follows = false;
  // Sent as 0 by default; decoding stores whatever the peer sent without comparing it.
  uint32_t reserved = 0;
  template <class V>
  void Fields(V& v) {
    // The exchange hash covers both sides' KEXINIT payloads, so the exact bytes sent and received
    // matter, not just the parsed lists. With ten empty lists the payload is 1 + 16 + 10 * 4 + 1 +
    // 4 = 62 bytes.
    v("cookie", cookie);
    v("kex_algorithms", kex_algorithms);
    v("server_host_key_algorithms", server_host_key_algorithms);
    v("encryption_algorithms_client_to_server", encryption_algorithms_client_to_server);
    v("encryption_algorithms_server_to_client", encryption_algorithms_server_to_client);
    v("mac_algorithms_client_to_server", mac_algorithms_client_to_server);
    v("mac_algorithms_server_to_client", mac_algorithms_server_to_client);
    v("compression_algorithms_client_to_server", compression_algorithms_client_to_server);
    v("compression_algorithms_server_to_client", compression_algorithms_server_to_client);
    v("languages_client_to_server", languages_client_to_server);
    v("languages_server_to_client", languages_server_to_client);
    v("first_kex_packet_follows", first_kex_packet_follows);
    v("reserved", reserved);
  }
};

struct NewKeysMsg {
  static constexpr uint8_t kType = kMsgNewKeys;
  static constexpr const char* kName = "newkeys";
  SSH_NO_FIELDS
};

struct KexEcdhInitMsg {
  static constexpr uint8_t kType = kMsgKexEcdhInit;
  static constexpr const char* kName = "kex ecdh init";
  // Taken as an opaque string: a key of the wrong length for the curve still decodes, so the key
  // exchange code has to check it.
  Bytes client_ephemeral;  // Q_C
  template <class V>
  void Fields(V& v) {
    v("client_ephemeral", client_ephemeral);
  }
};

struct KexEcdhReplyMsg {
  static constexpr uint8_t kType = kMsgKexEcdhReply;
  static constexpr const char* kName = "kex ecdh reply";
  // Kept in its encoded form because the exchange hash covers these bytes as sent; parsing and
  // re-encoding could change them.
  Bytes host_key;          // K_S
  Bytes server_ephemeral;  // Q_S
  // A string that itself wraps the signature format name and the signature bytes; that inner
  // layout is left to the host key code.
  Bytes signature;
  template <class V>
  void Fields(V& v) {
    v("host_key", host_key);
    v("server_ephemeral", server_ephemeral);
    v("signature", signature);
  }
};

struct UserauthRequestMsg {
  static constexpr uint8_t kType = kMsgUserauthRequest;
  static constexpr const char* kName = "userauth request";
  std::string user_name;
  std::string service_name;
  std::string method_name;
  // Takes whatever follows method_name, even nothing, so it must stay last. Leftover bytes
  // therefore cannot fail in this record; they are caught when the method's own record is decoded
  // from it.
  Rest method_data;
  template <class V>
  void Fields(V& v) {
    v("user_name", user_name);
    v("service_name", service_name);
    v("method_name", method_name);
    v("method_data", method_data);
  }
};

// The "publickey" method data of a USERAUTH_REQUEST (RFC 4252 section 7):
// without a signature (a query) ...
struct PublickeyQuery {
  // There is no kType, as this is the content of method_data and not a message: it goes through
  // EncodeRecord and DecodeRecord, while Encode and Decode would not compile for it.
  static constexpr const char* kName = "publickey request";
  // The default serves encoding. Decoding overwrites it with the peer's value and does not require
  // false, so the caller reads the flag to choose between this record and PublickeySigned. A
  // request with a signature fails here on the bytes left over.
  bool has_signature = false;
  std::string algorithm;
  Bytes public_key;
  template <class V>
  void Fields(V& v) {
    v("has_signature", has_signature);
    v("algorithm", algorithm);
    v("public_key", public_key);
  }
};
// ... and with one.
struct PublickeySigned {
  static constexpr const char* kName = "publickey request";
  // As in the query, decoding stores the flag as sent; what this record does require is that a
  // signature string follows the key.
  bool has_signature = true;
  std::string algorithm;
  Bytes public_key;
  Bytes signature;
  template <class V>
  void Fields(V& v) {
    v("has_signature", has_signature);
    v("algorithm", algorithm);
    v("public_key", public_key);
    v("signature", signature);
  }
};

// What the signature of a "publickey" request covers (RFC 4252 section
// 7): the session identifier, then the request up to its signature.
struct PublickeySignedBlob {
  static constexpr const char* kName = "publickey signed data";
  // Ties the signature to one connection, so it cannot be reused in another session. It is encoded
  // with a length prefix, like other binary strings.
  Bytes session_identifier;
  // An ordinary field here because it comes second: Encode would put the number in front of the
  // session identifier. EncodeRecord adds no number of its own.
  uint8_t message_type = kMsgUserauthRequest;
  // From here on the values must equal those of the request being signed or verified; one
  // differing byte gives different signed data and the signature does not verify.
  std::string user_name;
  std::string service_name;
  std::string method_name = "publickey";
  bool has_signature = true;
  std::string algorithm;
  Bytes public_key;
  template <class V>
  void Fields(V& v) {
    v("session_identifier", session_identifier);
    v("message_type", message_type);
    v("user_name", user_name);
    v("service_name", service_name);
    v("method_name", method_name);
    v("has_signature", has_signature);
    v("algorithm", algorithm);
    v("public_key", public_key);
  }
};

struct UserauthFailureMsg {
  static constexpr uint8_t kType = kMsgUserauthFailure;
  static constexpr const char* kName = "userauth failure";
  // Methods that may still be tried, not the ones that failed. An empty list is valid and encodes
  // as a zero length.
  std::vector<std::string> authentications;
  // True means the request just answered did succeed but a further method is needed, so it must
  // not be treated as a rejected credential.
  bool partial_success = false;
  template <class V>
  void Fields(V& v) {
    v("authentications", authentications);
    v("partial_success", partial_success);
  }
};

struct UserauthSuccessMsg {
  static constexpr uint8_t kType = kMsgUserauthSuccess;
  static constexpr const char* kName = "userauth success";
  SSH_NO_FIELDS
};

struct UserauthBannerMsg {
  static constexpr uint8_t kType = kMsgUserauthBanner;
  static constexpr const char* kName = "userauth banner";
  std::string message;
  std::string language;
  template <class V>
  void Fields(V& v) {
    v("message", message);
    v("language", language);
  }
};

struct UserauthPkOkMsg {
  static constexpr uint8_t kType = kMsgUserauthPkOk;
  static constexpr const char* kName = "userauth pk ok";
  // Algorithm and key repeat those of the query, which lets a client that asked about several keys
  // tell which one was accepted.
  std::string algorithm;
  Bytes public_key;
  template <class V>
  void Fields(V& v) {
    v("algorithm", algorithm);
    v("public_key", public_key);
  }
};

struct GlobalRequestMsg {
  static constexpr uint8_t kType = kMsgGlobalRequest;
  static constexpr const char* kName = "global request";
  std::string request_name;
  bool want_reply = false;
  // The layout depends on request_name, so it stays raw until the handler for that name decodes
  // it, for instance with DecodeRecord on a payload record.
  Rest data;
  template <class V>
  void Fields(V& v) {
    v("request_name", request_name);
    v("want_reply", want_reply);
    v("data", data);
  }
};

struct RequestSuccessMsg {
  static constexpr uint8_t kType = kMsgRequestSuccess;
  static constexpr const char* kName = "request success";
  // The reply names no request and carries no id. The receiver has to match it by order with its
  // outstanding want_reply requests, and only then knows how to read these bytes.
  Rest data;
  template <class V>
  void Fields(V& v) {
    v("data", data);
  }
};

struct RequestFailureMsg {
  static constexpr uint8_t kType = kMsgRequestFailure;
  static constexpr const char* kName = "request failure";
  SSH_NO_FIELDS
};

struct ChannelOpenMsg {
  static constexpr uint8_t kType = kMsgChannelOpen;
  static constexpr const char* kName = "channel open";
  std::string channel_type;
  // The opener's own number for the channel; the peer puts it in recipient_channel of what it
  // sends back.
  uint32_t sender_channel = 0;
  // How many data bytes the peer may send before it needs a window adjust; maximum_packet_size
  // limits a single data packet separately.
  uint32_t initial_window_size = 0;
  uint32_t maximum_packet_size = 0;
  Rest type_specific_data;
  template <class V>
  void Fields(V& v) {
    v("channel_type", channel_type);
    v("sender_channel", sender_channel);
    v("initial_window_size", initial_window_size);
    v("maximum_packet_size", maximum_packet_size);
    v("type_specific_data", type_specific_data);
  }
};

struct ChannelOpenConfirmationMsg {
  static constexpr uint8_t kType = kMsgChannelOpenConfirmation;
  static constexpr const char* kName = "channel open confirmation";
  // Each side addresses the other by the other's number. If the open had sender_channel 3 and this
  // reply carries recipient_channel 3 and sender_channel 7, the opener sends to 7 from then on and
  // receives on 3.
  uint32_t recipient_channel = 0;
  uint32_t sender_channel = 0;
  uint32_t initial_window_size = 0;
  uint32_t maximum_packet_size = 0;
  Rest type_specific_data;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    v("sender_channel", sender_channel);
    v("initial_window_size", initial_window_size);
    v("maximum_packet_size", maximum_packet_size);
    v("type_specific_data", type_specific_data);
  }
};

struct ChannelOpenFailureMsg {
  static constexpr uint8_t kType = kMsgChannelOpenFailure;
  static constexpr const char* kName = "channel open failure";
  uint32_t recipient_channel = 0;
  // Channel open failures have their own code space in RFC 4254; the values of DisconnectReason do
  // not apply.
  uint32_t reason_code = 0;
  std::string description;
  std::string language;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    v("reason_code", reason_code);
    v("description", description);
    v("language", language);
  }
};

struct ChannelWindowAdjustMsg {
  static constexpr uint8_t kType = kMsgChannelWindowAdjust;
  static constexpr const char* kName = "channel window adjust";
  uint32_t recipient_channel = 0;
  // An increment, not the new window size. RFC 4254 caps the window at 2^32 - 1, and the sum is
  // for the channel code to bound, since the record knows only this addend.
  uint32_t bytes_to_add = 0;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    v("bytes_to_add", bytes_to_add);
  }
};

// The data messages. Their data is a view, so relayed bytes are never
// copied into a record: decoded, it points into the packet; encoded in
// place (EncodeInPlace), it is the data that already ends the block the
// header is written into (ssh/connection/channel_data.h).
struct ChannelDataMsg {
  static constexpr uint8_t kType = kMsgChannelData;
  static constexpr const char* kName = "channel data";
  uint32_t recipient_channel = 0;
  // The packet or block must stay alive and unmoved for as long as this view is used.
  ByteView data;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    // Must stay last: InPlaceVisitor writes only the length here and asserts that the data starts
    // right after it. The room in front of the data is 1 + 4 + 4 = 9 bytes.
    v("data", data);
  }
};

struct ChannelExtendedDataMsg {
  static constexpr uint8_t kType = kMsgChannelExtendedData;
  static constexpr const char* kName = "channel extended data";
  uint32_t recipient_channel = 0;
  // Selects the stream, with 1 meaning stderr. These bytes use up the same window as ordinary
  // channel data.
  uint32_t data_type_code = 0;
  ByteView data;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    v("data_type_code", data_type_code);
    // The extra code makes the room for EncodeInPlace 1 + 4 + 4 + 4 = 13 bytes, four more than for
    // ChannelDataMsg.
    v("data", data);
  }
};

// Ends the data in the sender's direction only; the other side may go on sending, and the channel
// stays open until it is closed.
struct ChannelEofMsg {
  static constexpr uint8_t kType = kMsgChannelEof;
  static constexpr const char* kName = "channel eof";
  uint32_t recipient_channel = 0;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
  }
};

// Both sides send this. A channel number is free for reuse only once its side has both sent and
// received a close.
struct ChannelCloseMsg {
  static constexpr uint8_t kType = kMsgChannelClose;
  static constexpr const char* kName = "channel close";
  uint32_t recipient_channel = 0;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
  }
};

struct ChannelRequestMsg {
  static constexpr uint8_t kType = kMsgChannelRequest;
  static constexpr const char* kName = "channel request";
  uint32_t recipient_channel = 0;
  std::string request_type;
  // When false the peer sends neither ChannelSuccessMsg nor ChannelFailureMsg, so waiting for a
  // reply would hang.
  bool want_reply = false;
  Rest data;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
    v("request_type", request_type);
    v("want_reply", want_reply);
    v("data", data);
  }
};

// Carries the channel but not the request it answers, so replies are matched to want_reply
// requests in the order sent on that channel.
struct ChannelSuccessMsg {
  static constexpr uint8_t kType = kMsgChannelSuccess;
  static constexpr const char* kName = "channel success";
  uint32_t recipient_channel = 0;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
  }
};

struct ChannelFailureMsg {
  static constexpr uint8_t kType = kMsgChannelFailure;
  static constexpr const char* kName = "channel failure";
  uint32_t recipient_channel = 0;
  template <class V>
  void Fields(V& v) {
    v("recipient_channel", recipient_channel);
  }
};

// EXT_INFO (RFC 8308 section 2.3): a count and that many name/value pairs.
struct ExtInfo {
  // Pairs keep their wire order, and decoding does not merge repeated names. Values are Bytes
  // because their format depends on the extension.
  std::vector<std::pair<std::string, Bytes>> extensions;
};
Bytes EncodeExtInfo(const ExtInfo& info);
// At most kMaxExtensions pairs are accepted.
inline constexpr uint32_t kMaxExtensions = 64;
// Expects the whole payload with its number byte, as Decode does. ExtInfo has no kType or
// Fields(), so the generic templates do not accept it.
Expected<ExtInfo> DecodeExtInfo(ByteView payload);

#undef SSH_NO_FIELDS

}  // namespace ssh::wire
